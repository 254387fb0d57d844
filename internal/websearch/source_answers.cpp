/*
 * Turns the raw body of each source's answer into Result hits. JSON bodies go through ParseObject
 * and then Text and List, which treat missing or null fields as empty and wrong types as errors;
 * XML bodies go through ParseXmlRoot and are walked with Child, Children and CharData. Several
 * JSON sources differ only in their key names and share ReadItems, while the others build their
 * hits themselves. A decoding error ends the whole read, so a caller gets either the full list or
 * an error, not a partial list.
 */
#include "internal/websearch/source_answers.h"

#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/websearch/merge.h"
#include "internal/websearch/url_text.h"

namespace quorel::websearch {
namespace {

using nlohmann::json;

// The object check matters because Text and List read a non-object as empty: without it a body
// such as [] would pass for an answer with no hits.
base::Result<json> ParseObject(std::string_view body) {
  QUOREL_ASSIGN_OR_RETURN(json root, base::ParseJson(body));
  if (!root.is_object())
    return base::Fail(base::kInvalidArgument, "decode: answer is not an object");
  return root;
}

// A text field: absent or null reads as empty; another type is an error.
base::Result<std::string> Text(const json& object, std::string_view key) {
  // A list element that is not an object has no fields, so each of them reads as empty and the
  // element does not fail the answer.
  if (!object.is_object()) return std::string();
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return base::Fail(base::kInvalidArgument, "decode: field {} is not a string", key);
  }
  return it->get<std::string>();
}

// A list field: absent or null reads as empty; another type is an error.
base::Result<const json*> List(const json& object, std::string_view key) {
  // The result points either into `object` or at this static empty array. It is therefore never
  // null on success, but the caller must keep `object` alive while using it.
  static const json kEmpty = json::array();
  if (!object.is_object()) return &kEmpty;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return &kEmpty;
  if (!it->is_array()) {
    return base::Fail(base::kInvalidArgument, "decode: field {} is not a list", key);
  }
  return &*it;
}

// The returned node is only a handle into `doc`, which is why the caller owns the document and
// must keep it until the last node has been read.
base::Result<pugi::xml_node> ParseXmlRoot(std::string_view body, pugi::xml_document& doc) {
  pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size());
  if (!parsed) return base::Fail(base::kInvalidArgument, "decode: XML: {}", parsed.description());
  pugi::xml_node root = doc.document_element();
  if (!root) return base::Fail(base::kInvalidArgument, "decode: XML: no root element");
  return root;
}

// The element's name without a namespace prefix.
std::string_view LocalName(const pugi::xml_node& node) {
  std::string_view name = node.name();
  const size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The first match in document order wins, whatever its prefix. Without a match the result is a
// null node, which pugixml lets callers walk as one with no children, so lookups can be chained
// without checks: a missing element ends up as an empty string or an empty list.
pugi::xml_node Child(const pugi::xml_node& node, std::string_view local) {
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_element && LocalName(child) == local) return child;
  }
  return {};
}

std::vector<pugi::xml_node> Children(const pugi::xml_node& node, std::string_view local) {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_element && LocalName(child) == local) out.push_back(child);
  }
  return out;
}

// The character data directly inside an element (text and CDATA sections).
std::string CharData(const pugi::xml_node& node) {
  std::string out;
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      out += child.value();
    }
  }
  return out;
}

// Reads items[] of a JSON answer with the given title, address and snippet keys.
base::Result<std::vector<Result>> ReadItems(std::string_view body, std::string_view list_key,
                                            std::string_view title_key, std::string_view url_key,
                                            std::string_view snippet_key, std::string_view label) {
  QUOREL_ASSIGN_OR_RETURN(json root, ParseObject(body));
  // `items` points into `root`, so `root` has to stay in scope for the whole loop.
  QUOREL_ASSIGN_OR_RETURN(const json* items, List(root, list_key));
  std::vector<Result> out;
  for (const json& item : *items) {
    Result r;
    QUOREL_ASSIGN_OR_RETURN(r.title, Text(item, title_key));
    QUOREL_ASSIGN_OR_RETURN(r.url, Text(item, url_key));
    // An empty key means that the source gives no snippet; the field then stays empty and nothing
    // is looked up.
    if (!snippet_key.empty()) {
      QUOREL_ASSIGN_OR_RETURN(r.snippet, Text(item, snippet_key));
    }
    r.source = std::string(label);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

// The limit covers only the kept text. The ellipsis takes three more bytes in UTF-8, so a limit of
// 300 can give 303 bytes.
std::string CutWithEllipsis(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  return std::string(base::CutUtf8(s, max_bytes)) + "…";
}

base::Result<std::vector<Result>> ReadWikipediaAnswer(std::string_view body,
                                                      std::string_view site) {
  QUOREL_ASSIGN_OR_RETURN(json root, ParseObject(body));
  // A missing "query" becomes null, which List reads as no hits. This is a copy that `hits` points
  // into, so it must outlive the loop below.
  json query = root.contains("query") ? root["query"] : json();
  // List would take a number or a string here for an empty answer, so a wrong type has to be
  // refused before the call.
  if (!query.is_null() && !query.is_object()) {
    return base::Fail(base::kInvalidArgument, "decode: field query is not an object");
  }
  QUOREL_ASSIGN_OR_RETURN(const json* hits, List(query, "search"));
  std::vector<Result> out;
  for (const json& hit : *hits) {
    Result r;
    QUOREL_ASSIGN_OR_RETURN(r.title, Text(hit, "title"));
    QUOREL_ASSIGN_OR_RETURN(std::string snippet, Text(hit, "snippet"));
    // Spaces become "_" before escaping, as PathEscape would turn them into "%20". "Go
    // (programming language)" ends as "Go_%28programming_language%29", while the title itself
    // keeps its spaces.
    std::string page = r.title;
    for (char& c : page) {
      if (c == ' ') c = '_';
    }
    r.url = std::string(site) + "/wiki/" + PathEscape(page);
    r.snippet = StripTags(snippet);
    r.source = "Wikipedia";
    out.push_back(std::move(r));
  }
  return out;
}

base::Result<std::vector<Result>> ReadNewsAnswer(std::string_view body) {
  return ReadItems(body, "articles", "title", "url", "", "News");
}

base::Result<std::vector<Result>> ReadGithubAnswer(std::string_view body) {
  // A null description is accepted by Text and leaves the snippet empty.
  return ReadItems(body, "items", "full_name", "html_url", "description", "GitHub");
}

base::Result<std::vector<Result>> ReadStackExchangeAnswer(std::string_view body,
                                                          std::string_view label) {
  return ReadItems(body, "items", "title", "link", "", label);
}

base::Result<std::vector<Result>> ReadHackerNewsAnswer(std::string_view body) {
  QUOREL_ASSIGN_OR_RETURN(std::vector<Result> all,
                          ReadItems(body, "hits", "title", "url", "", "Hacker News"));
  std::vector<Result> out;
  // Hits without a title are dropped only after the whole list has decoded, so a field of the
  // wrong type in such a hit still fails the answer. A hit with a title but no address is kept.
  for (Result& r : all) {
    if (!r.title.empty()) out.push_back(std::move(r));
  }
  return out;
}

base::Result<std::vector<Result>> ReadInstantAnswer(std::string_view body, std::string_view query) {
  QUOREL_ASSIGN_OR_RETURN(json root, ParseObject(body));
  QUOREL_ASSIGN_OR_RETURN(std::string text, Text(root, "AbstractText"));
  QUOREL_ASSIGN_OR_RETURN(std::string url, Text(root, "AbstractURL"));
  // Both fields are read before this test, so an AbstractURL of the wrong type is an error even
  // when there is no text. An empty text is a success with no hits.
  if (text.empty()) return std::vector<Result>{};
  return std::vector<Result>{Result{.title = std::string(query),
                                    .url = std::move(url),
                                    .snippet = CutWithEllipsis(text, 300),
                                    .source = "DuckDuckGo"}};
}

base::Result<std::vector<Result>> ReadRedditAnswer(std::string_view body) {
  pugi::xml_document doc;
  QUOREL_ASSIGN_OR_RETURN(pugi::xml_node root, ParseXmlRoot(body, doc));
  std::vector<Result> out;
  // The root's own name is not checked. Well-formed XML without a channel gives an empty list, not
  // an error, because Child returns a null node and Children finds nothing in it.
  for (const pugi::xml_node& item : Children(Child(root, "channel"), "item")) {
    out.push_back(Result{.title = CharData(Child(item, "title")),
                         .url = CharData(Child(item, "link")),
                         .snippet = CharData(Child(item, "description")),
                         .source = "Reddit"});
  }
  return out;
}

base::Result<std::vector<Result>> ReadArxivAnswer(std::string_view body) {
  pugi::xml_document doc;
  QUOREL_ASSIGN_OR_RETURN(pugi::xml_node root, ParseXmlRoot(body, doc));
  std::vector<Result> out;
  for (const pugi::xml_node& entry : Children(root, "entry")) {
    // Trimming comes before the cut, so that white space around the summary does not use up the
    // 200 bytes.
    std::string summary(base::TrimSpace(CharData(Child(entry, "summary"))));
    out.push_back(Result{.title = std::string(base::TrimSpace(CharData(Child(entry, "title")))),
                         .url = CharData(Child(entry, "id")),
                         .snippet = CutWithEllipsis(summary, 200),
                         .source = "arXiv"});
  }
  return out;
}

}  // namespace quorel::websearch
