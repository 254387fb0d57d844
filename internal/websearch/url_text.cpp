/*
 * Escapes text for use in URLs and uses libcurl's URL parser to resolve redirect targets and
 * extract hosts. The escapers work byte by byte through Unreserved and AppendPercent and cannot
 * fail. ResolveReference and UrlHost both start from ParseUrl, whose UrlHandle frees the parser
 * object on every return path; strings that libcurl hands out are copied and then released with
 * curl_free.
 */
#include "internal/websearch/url_text.h"

#include <memory>

#include <curl/curl.h>

#include "internal/base/text.h"

namespace quorel::websearch {
namespace {

struct UrlCloser {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlCloser>;

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Takes an unsigned char so that the shift gives an index from 0 to 15 for bytes above 0x7F as
// well. "+" is 0x2B and becomes "%2B".
void AppendPercent(std::string& out, unsigned char c) {
  constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

base::Result<UrlHandle> ParseUrl(std::string_view text) {
  UrlHandle url(curl_url());
  if (!url) return base::Fail(base::kInternal, "parse {}: out of memory", base::Quote(text));
  // libcurl takes a C string and would stop at the first NUL, silently parsing only the front part
  // of the text.
  if (text.find('\0') != std::string_view::npos) {
    return base::Fail(base::kInvalidArgument, "parse {}: NUL byte", base::Quote(text));
  }
  // The flags admit schemes that libcurl itself cannot transfer and encode characters such as
  // spaces where needed. No default scheme is requested, so text without one is an error.
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(),
                              CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE);
  if (rc != CURLUE_OK) {
    return base::Fail(base::kInvalidArgument, "parse {}: {}", base::Quote(text),
                      curl_url_strerror(rc));
  }
  return url;
}

// A part that the URL lacks reads as empty. No default port is requested, so a port appears only
// when the URL spells it out.
std::string Part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return "";
  std::string out(raw);
  curl_free(raw);
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 3 / 2);
  // Bytes are escaped one at a time, so a UTF-8 character gives several groups: "é" becomes
  // "%C3%A9".
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 3 / 2);
  for (unsigned char c : s) {
    // "+" can stay because it has no special meaning in a path, and a space therefore becomes
    // "%20". "/" is escaped so that the text remains one segment: "C++ a/b" gives "C++%20a%2Fb".
    if (Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out.push_back(static_cast<char>(c));
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

base::Result<std::string> ResolveReference(std::string_view base, std::string_view location) {
  QUOREL_ASSIGN_OR_RETURN(UrlHandle url, ParseUrl(base));
  std::string target(base::TrimSpace(location));
  // The target also goes to libcurl as a C string, so it needs the same NUL check that ParseUrl
  // makes for the base.
  if (target.find('\0') != std::string::npos) {
    return base::Fail(base::kInvalidArgument, "parse {}: NUL byte", base::Quote(target));
  }
  // Setting a URL on a handle that holds one resolves it as a relative reference.
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, target.c_str(),
                              CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE);
  if (rc != CURLUE_OK) {
    return base::Fail(base::kInvalidArgument, "parse {}: {}", base::Quote(target),
                      curl_url_strerror(rc));
  }
  char* raw = nullptr;
  rc = curl_url_get(url.get(), CURLUPART_URL, &raw, 0);
  if (rc != CURLUE_OK || raw == nullptr) {
    return base::Fail(base::kInvalidArgument, "parse {}: {}", base::Quote(target),
                      curl_url_strerror(rc));
  }
  std::string out(raw);
  curl_free(raw);
  return out;
}

std::string UrlHost(std::string_view url) {
  base::Result<UrlHandle> parsed = ParseUrl(url);
  if (!parsed) return "";
  std::string host = Part(parsed->get(), CURLUPART_HOST);
  std::string port = Part(parsed->get(), CURLUPART_PORT);
  return port.empty() ? host : host + ":" + port;
}

}  // namespace quorel::websearch
