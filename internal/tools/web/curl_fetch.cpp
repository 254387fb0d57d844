/*
 * Downloads a page by running an outside curl process once per hop and reading headers and body
 * from its standard output. CurlFetch drives the loop: it validates a URL, hands it to
 * CurlFetchOnce, then either formats the body or resolves and validates the redirect target for
 * the next pass. CurlFetchOnce pins the host's addresses before the process starts, and the text
 * helpers take apart the output it captured. Nothing is kept between calls.
 */
#include "internal/tools/web/curl_fetch.h"

#include <charconv>
#include <chrono>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/tools/shell/child_env.h"
#include "internal/tools/web/url_safety.h"
#include "internal/websearch/url_text.h"

namespace quorel::tools {
namespace {

// The general format drops trailing zeros: 10 s becomes "10" and 1500 ms becomes "1.5", which curl
// accepts.
std::string Seconds(base::Duration d) {
  return fmt::format("{:g}", std::chrono::duration<double>(d).count());
}

// "--resolve" pins the host's name to the addresses that were checked, so curl
// never resolves it by itself. Empty for an address literal (checked as it is).
base::Result<std::vector<std::string>> PinnedAddressArgs(const base::Context& ctx,
                                                         std::string_view url,
                                                         HostResolver& resolver) {
  QUOREL_ASSIGN_OR_RETURN(PinnedDial dial, PinDialTarget(ctx, url, resolver));
  if (dial.resolve_entry.empty()) return std::vector<std::string>{};
  return std::vector<std::string>{"--resolve", dial.resolve_entry};
}

}  // namespace

// For a 103 block, a 200 block and the body "hi", the first pass drops the 103 block and the
// second returns the 200 block with "hi".
std::pair<std::string, std::string> SplitCurlResponse(std::string_view out) {
  while (true) {
    size_t at = out.find("\r\n\r\n");
    size_t sep = 4;
    if (at == std::string_view::npos) {
      at = out.find("\n\n");
      sep = 2;
    }
    if (at == std::string_view::npos) return {std::string(out), ""};
    std::string_view block = out.substr(0, at);
    if (IsInformationalStatus(block)) {
      out.remove_prefix(at + sep);
      continue;
    }
    return {std::string(block), std::string(out.substr(at + sep))};
  }
}

bool IsInformationalStatus(std::string_view header_block) {
  std::string_view line = header_block.substr(0, header_block.find_first_of("\r\n"));
  line = base::TrimSpace(line);
  const size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view first = line.substr(0, sp);
  std::string_view second = line.substr(sp + 1);
  second = second.substr(0, second.find(' '));
  if (!first.starts_with("HTTP/") || second.empty()) return false;
  int code = 0;
  auto [end, ec] = std::from_chars(second.data(), second.data() + second.size(), code);
  if (ec != std::errc() || end != second.data() + second.size()) return false;
  return code >= 100 && code <= 199;
}

std::string HeaderValue(std::string_view header_block, std::string_view name) {
  while (!header_block.empty()) {
    const size_t nl = header_block.find('\n');
    std::string_view line = header_block.substr(0, nl);
    // The view moves past the line before the line is looked at, so the continue below cannot
    // repeat it; a last line without a line feed empties the view and ends the loop.
    header_block = nl == std::string_view::npos ? std::string_view() : header_block.substr(nl + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    if (base::EqualFoldAscii(base::TrimSpace(line.substr(0, colon)), name)) {
      return std::string(base::TrimSpace(line.substr(colon + 1)));
    }
  }
  return "";
}

base::Result<std::string> ResolveRedirect(std::string_view base, std::string_view location) {
  return websearch::ResolveReference(base, location);
}

base::Result<CurlHop> CurlFetchOnce(const base::Context& ctx, std::string_view url,
                                    const FetchClient& client) {
  const FetchClientOptions& options = client.options();
  QUOREL_ASSIGN_OR_RETURN(std::vector<std::string> pinned,
                          PinnedAddressArgs(ctx, url, client.resolver()));
  // "-i" puts the headers before the body on standard output, which the split below relies on.
  // "-f" turns a status of 400 or above into a nonzero exit, so such an answer ends as an error
  // and not as a hop.
  base::ProcessOptions run;
  // "-q" must come first: it keeps curl from reading a configuration file.
  // "--compressed" asks for any encoding curl can decode, and decodes it.
  run.argv = {options.curl_program,
              "-q",
              "-s",
              "-f",
              "-i",
              "--compressed",
              "--max-redirs",
              "0",
              "--connect-timeout",
              Seconds(options.curl_connect_timeout),
              "--max-time",
              Seconds(options.curl_max_time),
              "--noproxy",
              "*",
              "--proto",
              "=http,https",
              "--globoff"};
  run.argv.insert(run.argv.end(), pinned.begin(), pinned.end());
  run.argv.push_back("-H");
  run.argv.push_back("User-Agent: " + std::string(kBrowserUserAgent));
  run.argv.push_back(std::string(url));
  run.env = ChildEnvironment();
  // Room for the head and the kept body; what is past it is not needed.
  run.stdout_cap = kMaxCurlBody + 1024 * 1024;
  run.stderr_cap = 4096;
  // Curl's own limit should strike first: with the default 30 s the process gets 35 s.
  run.timeout = options.curl_max_time + std::chrono::seconds(5);

  base::Result<base::ProcessResult> result = base::RunProcess(ctx, run);
  if (!result) {
    return base::Error::WithCause("curl exec: " + result.error().What(), result.error());
  }
  switch (result->end) {
    case base::ProcessEnd::kExited:
      if (result->exit_code != 0) return base::Fail("curl exec: exit status {}", result->exit_code);
      break;
    case base::ProcessEnd::kSignaled:
      return base::Fail("curl exec: signal {}", result->signal);
    case base::ProcessEnd::kTimedOut:
    case base::ProcessEnd::kCancelled: {
      // The context is asked first, since its end explains both cases; if it is still live, the
      // result is reported as a timeout of the run itself.
      base::Result<> ended = ctx.Err();
      if (!ended)
        return base::Error::WithCause("curl exec: " + ended.error().What(), ended.error());
      return base::Fail(base::kDeadlineExceeded, "curl exec: timed out");
    }
  }
  auto [head, body] = SplitCurlResponse(result->out);
  return CurlHop{std::move(body), HeaderValue(head, "Location")};
}

base::Result<std::string> CurlFetch(const base::Context& ctx, std::string_view url,
                                    const FetchClient& client) {
  base::Result<std::string> checked = ValidateURL(ctx, url, client.resolver());
  if (!checked) {
    return base::Error::WithCause("curl fetch blocked: " + checked.error().What(), checked.error());
  }
  // The checked form, whose host is in ASCII: curl resolves nothing else.
  std::string current = std::move(*checked);
  // Counts redirects received: the tenth makes it 10 and stops the chain, so at most ten requests
  // are made.
  int hops = 0;
  while (true) {
    QUOREL_RETURN_IF_ERROR(ctx.Err());
    QUOREL_ASSIGN_OR_RETURN(CurlHop hop, CurlFetchOnce(ctx, current, client));
    if (hop.location.empty()) {
      if (hop.body.empty()) return base::Fail("empty response from curl");
      std::string note;
      std::string_view body = hop.body;
      // The captured output may be 1 MiB larger than this limit, so an over-long body still shows
      // as too long here instead of being cut unnoticed.
      if (body.size() > kMaxCurlBody) {
        body = base::CutUtf8(body, kMaxCurlBody);
        note = "\n\n[Response truncated at 2MB]";
      }
      // Names the URL the caller gave, not the one the redirects led to.
      return fmt::format("Content from {}:{}\n{}", url, note, body);
    }
    if (++hops >= kMaxCurlRedirects) {
      return base::Fail("curl fetch: stopped after {} redirects", kMaxCurlRedirects);
    }
    base::Result<std::string> next = ResolveRedirect(current, hop.location);
    if (!next) {
      return base::Error::WithCause(
          fmt::format("curl fetch: bad redirect from {}: {}", current, next.error().What()),
          next.error());
    }
    // A public page may redirect to an internal address, so each target passes the same check as
    // the first URL before curl is started for it.
    base::Result<std::string> allowed = ValidateURL(ctx, *next, client.resolver());
    if (!allowed) {
      return base::Error::WithCause("curl fetch: redirect blocked: " + allowed.error().What(),
                                    allowed.error());
    }
    current = std::move(*allowed);
  }
}

}  // namespace quorel::tools
