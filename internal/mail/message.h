#pragma once
// The plain-text letter as it goes over SMTP: header lines with encoded
// display name and subject folded within their limits, a UTF-8 body in
// quoted-printable with CR LF line ends. Pure functions.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/result.h"
#include "internal/mail/config.h"

namespace quorel::mail {

// Each address trimmed, empty ones dropped, order kept.
std::vector<std::string> CleanAddrs(const std::vector<std::string>& recipients);
// Refuses an address holding CR, LF, "<" or ">" (it would change the
// protocol's commands or the letter's headers).
base::Result<> CheckAddress(std::string_view address);

// A header text unchanged when it holds only printable ASCII, spaces and tabs,
// no "=?" and fits on its line after a header name of `label_size` characters;
// otherwise RFC 2047 encoded words (Q encoding, "utf-8"), never splitting a
// character, each on a line of its own (folded with CR LF and a space) of at
// most 76 characters.
std::string EncodeHeader(std::string_view text, size_t label_size = 9);
// A display name as an address's phrase (RFC 5322): a quoted string, with "\"
// before every '"' and '\', when it is short printable ASCII without "=?";
// otherwise RFC 2047 encoded words restricted to a phrase's characters, folded
// onto lines of their own. Control characters become spaces.
std::string EncodeDisplayName(std::string_view name);
// Every CR LF made LF, then every LF made CR LF; a lone CR stays.
std::string NormalizeBody(std::string_view body);
// Quoted-printable text (RFC 2045) of a body with CR LF line ends: those stay
// line ends, every other line is at most 76 characters through soft breaks,
// and blanks at a line's end are encoded.
std::string EncodeQuotedPrintable(std::string_view text);
// "Sat, 24 Oct 2026 14:05:09 +0300" in the process's local zone.
std::string FormatDate(base::WallTime t);

// From, To, Subject, MIME-Version, Content-Type, Content-Transfer-Encoding and
// Date lines, an empty line, the body; no line longer than 78 characters.
std::string BuildMessage(const Config& cfg, const std::vector<std::string>& recipients,
                         std::string_view subject, std::string_view body, base::WallTime now);

}  // namespace quorel::mail
