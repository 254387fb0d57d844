#pragma once
// Merging of the hits of several sources: address normalisation, duplicate
// removal and interleaving by source. Pure functions, thread-safe.

#include <string>
#include <string_view>
#include <vector>

#include "internal/websearch/result.h"

namespace quorel::websearch {

// The address as a duplicate key: trailing "/" removed, lower-cased, "www."
// after the scheme dropped, and "utm_*", "fbclid*", "ref=*" and empty query
// parameters removed (the "?" too when none remain).
std::string NormalizeURL(std::string_view url);

// Drops hits whose normalised address was seen (a hit without address is keyed
// by its cleaned title), and hits whose cleaned title their own source already
// gave; then interleaves the sources in order of first appearance: the first hit
// of every source, then the second of every source, and so on.
std::vector<Result> DedupeAndInterleave(const std::vector<Result>& results);

// `s` without "<...>" tags (an unclosed "<" drops the rest), trimmed.
std::string StripTags(std::string_view s);

}  // namespace quorel::websearch
