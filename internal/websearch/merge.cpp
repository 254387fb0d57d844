/*
 * Merges the hits of several sources into one list without duplicates, and holds text helpers for
 * that. DedupeAndInterleave compares hits by the key NormalizeURL makes of their address, then
 * deals them out source by source. The keys serve comparison only: the returned hits keep their
 * original URLs.
 */
#include "internal/websearch/merge.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "internal/base/text.h"
#include "internal/textnorm/textnorm.h"

namespace quorel::websearch {
namespace {

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement is never scanned again.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

bool Dropped(std::string_view param) {
  return param.empty() || param.starts_with("utm_") || param.starts_with("fbclid") ||
         param.starts_with("ref=");
}

}  // namespace

std::string NormalizeURL(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  std::string u = textnorm::Lower(url);
  ReplaceAll(u, "http://www.", "http://");
  ReplaceAll(u, "https://www.", "https://");
  const size_t question = u.find('?');
  if (question == std::string::npos) return u;
  std::string kept;
  std::string_view query = std::string_view(u).substr(question + 1);
  while (true) {
    const size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    if (!Dropped(param)) {
      if (!kept.empty()) kept.push_back('&');
      kept.append(param);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (kept.empty()) return u.substr(0, question);
  return u.substr(0, question + 1) + kept;
}

std::vector<Result> DedupeAndInterleave(const std::vector<Result>& results) {
  std::set<std::string> seen_urls;
  std::map<std::string, std::set<std::string>> titles_by_source;
  std::vector<std::string> source_order;
  std::map<std::string, std::vector<const Result*>> by_source;

  for (const Result& r : results) {
    const std::string title_key = textnorm::Clean(r.title);
    std::string url_key = NormalizeURL(r.url);
    // Hits without a URL are compared by title instead, across all sources; with neither they are
    // skipped.
    if (url_key.empty()) url_key = "title:" + title_key;
    if (url_key == "title:" || seen_urls.contains(url_key)) continue;
    if (!title_key.empty()) {
      std::set<std::string>& titles = titles_by_source[r.source];
      // Equal titles count as duplicates only within one source. The URL of a hit dropped here is
      // not recorded, so another source may still supply it.
      if (titles.contains(title_key)) continue;
      titles.insert(title_key);
    }
    seen_urls.insert(url_key);
    auto [it, inserted] = by_source.try_emplace(r.source);
    if (inserted) source_order.push_back(r.source);
    it->second.push_back(&r);
  }

  std::vector<Result> out;
  size_t longest = 0;
  for (const auto& [source, list] : by_source) longest = std::max(longest, list.size());
  // Takes the first hit of each source, then the second: A1, A2, B1 becomes A1, B1, A2.
  for (size_t position = 0; position < longest; ++position) {
    for (const std::string& source : source_order) {
      const std::vector<const Result*>& list = by_source[source];
      if (position < list.size()) out.push_back(*list[position]);
    }
  }
  return out;
}

// `In <b>Python</b>, errors` gives `In Python, errors`; entities such as `&amp;` stay as they are.
std::string StripTags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_tag = false;
  for (char c : s) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      out.push_back(c);
    }
  }
  return std::string(base::TrimSpace(out));
}

}  // namespace quorel::websearch
