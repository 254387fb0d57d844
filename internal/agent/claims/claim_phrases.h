#pragma once
// What a user asks for and what an answer claims, recognised with fixed
// tables of lower-case Russian and English phrases. Pure functions.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/provider/message.h"

namespace quorel::agent {

// Bits of what an answer claims.
enum ClaimKind : unsigned {
  kClaimNone = 0,
  kClaimExec = 1,      // commands were run
  kClaimArtifact = 2,  // files were made or changed
};

// Exec outputs gathered for the receipt check, at most this many bytes.
inline constexpr size_t kMaxExecOutputBytes = 524288;

// An empty (blank) request counts as asking for work.
bool RequestAsksForWork(std::string_view text);
bool UserForbidsTools(std::string_view text);
bool UserRequestsVerbatimOutput(std::string_view text);

// The claims of an answer outside fenced blocks, inline code and quoted
// lines, sentence by sentence; hypothetical sentences and negated phrases
// (a negation word within 30 bytes) claim nothing.
unsigned DetectDeliverableClaim(std::string_view answer);

// Whether one line of the answer (normalised, more than 11 characters) is a
// line of the outputs; true when the outputs have no such line at all.
bool AnswerEchoesToolOutput(std::string_view answer, const std::vector<std::string>& outputs);

// A quoted or bulleted output line without its marks and blanks; "" for a
// line without letters or digits.
std::string NormalizeEchoLine(std::string_view line);

// Contents of bash/powershell results, newest first until `max_bytes` (0 or
// less: kMaxExecOutputBytes; the newest always counts), returned oldest first.
std::vector<std::string> ExecToolOutputs(const std::vector<provider::Message>& messages,
                                         long long max_bytes);

}  // namespace quorel::agent
