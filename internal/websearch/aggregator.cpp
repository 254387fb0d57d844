/*
 * Runs a web search as a fan-out: Search looks in the cache, starts one thread for each chosen
 * source, collects the answers over a channel, merges them and stores the outcome. Each thread
 * goes through AskSource, which builds the source's URL, fetches it with Get and hands the body to
 * the matching reader. A failure inside one source becomes an empty answer and a log line.
 * Searches share the cache, whose mutex is held for the lookup and for the store but not while
 * sources are asked, so searches do not wait for each other's network traffic.
 */
#include "internal/websearch/aggregator.h"

#include <system_error>
#include <thread>
#include <utility>

#include "internal/base/chan.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/provider/curl_transport.h"
#include "internal/provider/http_transport.h"
#include "internal/textnorm/textnorm.h"
#include "internal/websearch/merge.h"
#include "internal/websearch/source_answers.h"
#include "internal/websearch/sources.h"
#include "internal/websearch/url_text.h"

namespace quorel::websearch {
namespace {

constexpr std::string_view kUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) quorel-agent";
constexpr int kMaxRedirects = 10;
constexpr size_t kMaxCacheEntries = 200;

// 300 and 304 are left out, so Get fails on them as on other answers that are not 200.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool IsStackExchangeSite(std::string_view key) {
  for (std::string_view site : kStackExchangeSites) {
    if (site == key) return true;
  }
  return false;
}

// Reads the whole body, failing past `max` bytes.
base::Result<std::string> ReadAll(const base::Context& ctx, provider::ResponseBody& body,
                                  size_t max) {
  std::string out;
  char buf[16384];
  while (true) {
    QUOREL_ASSIGN_OR_RETURN(size_t n, body.Read(ctx, buf, sizeof(buf)));
    if (n == 0) return out;
    // Tested before the append, so `out` never grows past `max`; a body of exactly `max` bytes
    // still passes.
    if (out.size() + n > max) return base::Fail("answer larger than {} bytes", max);
    out.append(buf, n);
  }
}

}  // namespace

std::string ToJson(const Result& r) {
  base::JsonWriter w;
  w.BeginObject().Field("title", r.title).Field("url", r.url);
  if (!r.snippet.empty()) w.Field("snippet", r.snippet);
  w.Field("source", r.source).EndObject();
  return w.Take();
}

// The initialisers run in the order the class declares its members: `settings_` first, because the
// others read it after the parameter was moved from, and `own_transport_` before `transport_`,
// which may refer to it. A clock or transport passed in must outlive the aggregator.
Aggregator::Aggregator(AggregatorSettings settings)
    : settings_(std::move(settings)),
      clock_(settings_.clock != nullptr ? *settings_.clock : base::SystemClock::Get()),
      own_transport_(settings_.transport == nullptr ? std::make_unique<provider::CurlTransport>()
                                                    : nullptr),
      transport_(settings_.transport != nullptr ? *settings_.transport : *own_transport_) {}

// Defined here because the header only forward-declares HttpTransport, and destroying the
// unique_ptr needs the complete type.
Aggregator::~Aggregator() = default;

std::unique_ptr<Aggregator> New() { return std::make_unique<Aggregator>(); }

size_t Aggregator::CacheSize() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}

base::Result<std::string> Aggregator::Get(const base::Context& ctx, const std::string& url) {
  std::string current = url;
  for (int requests = 0;; ++requests) {
    provider::HttpRequest request;
    request.method = "GET";
    request.url = current;
    request.headers = {{"User-Agent", std::string(kUserAgent)}};
    QUOREL_ASSIGN_OR_RETURN(provider::HttpResponse response, transport_.Send(ctx, request));
    std::optional<std::string> location = response.Header("Location");
    // A redirect status without a Location header falls through to the error for answers that are
    // not 200.
    if (IsRedirect(response.status) && location) {
      response.body->Close();
      // `requests` is 9 when the tenth answer arrives, so at most ten requests go out and a tenth
      // redirect fails here instead of being followed.
      if (requests + 1 >= kMaxRedirects) return base::Fail("stopped after 10 redirects");
      // A relative Location is resolved against the URL just asked, not the first one, as an
      // earlier redirect may have changed the host.
      QUOREL_ASSIGN_OR_RETURN(current, ResolveReference(current, *location));
      continue;
    }
    if (response.status != 200) {
      // Read to the end so the connection can be used again; the text is not needed.
      (void)ReadAll(ctx, *response.body, settings_.max_answer_bytes);
      response.body->Close();
      // The error names the host of the URL first asked, even when a redirect led elsewhere.
      std::string host = UrlHost(url);
      return base::Fail(base::kUnavailable, "HTTP {} from {}", response.status,
                        host.empty() ? url : host);
    }
    // Kept as a Result rather than unwrapped, so the body is closed also when reading fails.
    base::Result<std::string> body = ReadAll(ctx, *response.body, settings_.max_answer_bytes);
    response.body->Close();
    return body;
  }
}

base::Result<std::vector<Result>> Aggregator::AskSource(const base::Context& ctx,
                                                        std::string_view key,
                                                        std::string_view query) {
  // One deadline covers the whole chain of redirects, since every request made by Get uses this
  // context.
  auto [request_ctx, cancel] = base::WithTimeout(ctx, settings_.request_timeout);
  base::ScopedCancel done(cancel);
  const SourceHosts& h = settings_.hosts;
  const std::string q = QueryEscape(query);
  const std::string n = std::to_string(kResultsPerSource);
  if (key == "wikipedia") {
    QUOREL_ASSIGN_OR_RETURN(
        std::string body,
        Get(request_ctx, h.wikipedia + "/w/api.php?action=query&list=search&srsearch=" + q +
                             "&format=json&srlimit=" + n));
    // The host goes along because the page links of the hits are built from it.
    return ReadWikipediaAnswer(body, h.wikipedia);
  }
  if (key == "gnews") {
    QUOREL_ASSIGN_OR_RETURN(std::string body,
                            Get(request_ctx, h.gnews + "/api/v2/doc/doc?query=" + q +
                                                 "&mode=artlist&maxrecords=" + n + "&format=json"));
    return ReadNewsAnswer(body);
  }
  if (key == "reddit") {
    QUOREL_ASSIGN_OR_RETURN(std::string body, Get(request_ctx, h.reddit + "/search.rss?q=" + q +
                                                                   "&sort=relevance&limit=" + n));
    return ReadRedditAnswer(body);
  }
  if (key == "github") {
    QUOREL_ASSIGN_OR_RETURN(
        std::string body,
        Get(request_ctx, h.github + "/search/repositories?q=" + q + "&sort=stars&per_page=" + n));
    return ReadGithubAnswer(body);
  }
  if (key == "stackoverflow" || IsStackExchangeSite(key)) {
    const std::string site = key == "stackoverflow" ? "stackoverflow" : QueryEscape(key);
    QUOREL_ASSIGN_OR_RETURN(
        std::string body,
        Get(request_ctx, h.stackexchange + "/2.3/search/advanced?order=desc&sort=relevance&q=" + q +
                             "&site=" + site + "&pagesize=" + n));
    return ReadStackExchangeAnswer(body, SourceLabel(key));
  }
  if (key == "arxiv") {
    QUOREL_ASSIGN_OR_RETURN(std::string body,
                            Get(request_ctx, h.arxiv + "/api/query?search_query=all:" + q +
                                                 "&start=0&max_results=" + n));
    return ReadArxivAnswer(body);
  }
  if (key == "hn") {
    QUOREL_ASSIGN_OR_RETURN(std::string body, Get(request_ctx, h.hn + "/api/v1/search?query=" + q +
                                                                   "&hitsPerPage=" + n));
    return ReadHackerNewsAnswer(body);
  }
  if (key == "ddg") {
    QUOREL_ASSIGN_OR_RETURN(
        std::string body,
        Get(request_ctx, h.ddg + "/?q=" + q + "&format=json&no_html=1&skip_disambig=1"));
    // The unescaped query goes along because the hit carries it as its title.
    return ReadInstantAnswer(body, query);
  }
  return std::vector<Result>{};
}

base::Result<std::vector<Result>> Aggregator::Search(const base::Context& ctx,
                                                     std::string_view query) {
  // The cache key is the query's normalised words joined by single spaces, so spellings that
  // differ in case or spacing share an entry. The sources still get the query as typed.
  std::string key;
  for (const std::string& word : textnorm::Words(query)) {
    if (!key.empty()) key.push_back(' ');
    key += word;
  }
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(key);
    // An entry aged exactly `cache_ttl` no longer counts. A cached answer is returned without a
    // look at `ctx`.
    if (it != cache_.end() && clock_.Now() - it->second.at < settings_.cache_ttl) {
      return it->second.results;
    }
  }

  auto [search_ctx, cancel] = base::WithTimeout(ctx, settings_.search_timeout);
  base::ScopedCancel done(cancel);
  const std::vector<std::string> sources = SelectSources(query);

  struct Answer {
    std::vector<Result> results;
    bool failed = false;
  };
  // Declared before `threads`, so on every way out the threads are joined before the channel they
  // write to is destroyed.
  base::Chan<Answer> answers(sources.size());
  std::vector<std::jthread> threads;
  threads.reserve(sources.size());
  for (const std::string& source : sources) {
    auto ask = [&, source, q = std::string(query)] {
      Answer answer;
      // An exception that left the thread function would end the whole program, so it is turned
      // into a failed answer here.
      try {
        base::Result<std::vector<Result>> got = AskSource(search_ctx, source, q);
        if (got) {
          answer.results = std::move(*got);
        } else {
          answer.failed = true;
          base::Log("search", "source {} failed: {}", source, got.error().What());
        }
      } catch (const std::exception& e) {
        answer.failed = true;
        base::Log("search", "source {} failed: {}", source, e.what());
      }
      // The channel has room for every answer, so this never waits.
      (void)answers.TrySend(std::move(answer));
    };
    try {
      threads.emplace_back(std::move(ask));
    } catch (const std::system_error& e) {
      // Out of threads: this source counts as failed; the others go on.
      base::Log("search", "source {} failed: no thread: {}", source, e.what());
      (void)answers.TrySend(Answer{.results = {}, .failed = true});
    }
  }

  std::vector<Result> merged;
  size_t failures = 0;
  for (size_t i = 0; i < sources.size(); ++i) {
    // A source that fails sends an answer too, so one receive per source collects them all, in
    // order of arrival. The wait ignores the caller's context; the sources themselves stop when
    // `search_ctx` ends.
    base::Result<Answer> answer = answers.Recv(base::Context::Background());
    if (!answer) break;
    if (answer->failed) ++failures;
    merged.insert(merged.end(), std::make_move_iterator(answer->results.begin()),
                  std::make_move_iterator(answer->results.end()));
  }
  for (std::jthread& t : threads) t.join();
  // This looks at the caller's context, not `search_ctx`: when only the search limit runs out, the
  // hits that came in time are still returned.
  QUOREL_RETURN_IF_ERROR(ctx.Err());

  std::vector<Result> results = DedupeAndInterleave(merged);
  // An answer in which every source failed says nothing about the query: keep
  // it out of the cache so the next search asks again.
  if (failures == sources.size()) return results;

  std::lock_guard lock(mu_);
  // The age counts from the end of the search. Two searches that missed the same key at once both
  // get here, and the later one overwrites the entry.
  const base::WallTime now = clock_.Now();
  cache_[key] = CacheEntry{results, now};
  if (cache_.size() > kMaxCacheEntries) {
    std::erase_if(cache_,
                  [&](const auto& entry) { return now - entry.second.at >= settings_.cache_ttl; });
  }
  return results;
}

}  // namespace quorel::websearch
