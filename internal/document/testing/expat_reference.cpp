/*
 * Reads XML with expat and flattens the result into the same text form as the project's own tree
 * reader, so a test can compare the two as strings. Both paths fill a list of FlatNode in document
 * order, with children held as indices, and Flatten prints it from node 0. The expat callbacks
 * share a stack of open elements, whose top receives the text and the end position.
 */
#include "internal/document/testing/expat_reference.h"

#include <strings.h>

#include <expat.h>

#include "internal/document/docx/read/xml_tree.h"

namespace quorel::document::testing {
namespace {

// Cuts the prefix at the first colon, so "w:p" becomes "p".
std::string Local(const char* q) {
  std::string s(q);
  size_t colon = s.find(':');
  return colon == std::string::npos ? s : s.substr(colon + 1);
}

XML_Parser ParserOf(void* p) { return static_cast<XML_Parser>(p); }

}  // namespace

// The element <a x="1">hi</a> at the start of the data gives "a@0-15[x=1;]{hi}()", with the end
// offset just past its last byte.
std::string Flatten(const std::vector<FlatNode>& nodes, size_t i) {
  const FlatNode& n = nodes[i];
  std::string out = n.name + "@" + std::to_string(n.start) + "-" + std::to_string(n.end) + "[";
  for (const auto& [k, v] : n.attrs) out += k + "=" + v + ";";
  out += "]{" + n.text + "}(";
  for (size_t k : n.kids) out += Flatten(nodes, k);
  return out + ")";
}

void FlattenTree(const XNode& x, std::vector<FlatNode>& out) {
  // Works with an index and not a reference, because the recursion grows the vector and may move
  // its elements.
  size_t i = out.size();
  out.emplace_back();
  out[i].name = x.name;
  out[i].start = x.raw_start;
  out[i].end = x.raw_end;
  for (const XAttr* a = x.AttrsBegin(); a != x.AttrsEnd(); ++a) {
    out[i].attrs.emplace_back(a->name, a->value);
  }
  out[i].text = x.text;
  for (const XNode& c : x.Children()) {
    // The child will land at the current end of the list, so its index must be noted before the
    // call that appends it.
    out[i].kids.push_back(out.size());
    FlattenTree(c, out);
  }
}

std::optional<std::string> ReadWithTree(std::string_view data) {
  auto tree = ParseXmlTree(data);
  if (!tree) return std::nullopt;
  std::vector<FlatNode> nodes;
  FlattenTree(*tree->Root(), nodes);
  return Flatten(nodes, 0);
}

std::optional<std::string> ExpatReference::Read(std::string_view data) {
  // The encoding given here overrides the one the document declares, so OnDecl has to check the
  // declaration itself.
  XML_Parser p = XML_ParserCreate("UTF-8");
  parser_ = p;
  XML_SetUserData(p, this);
  XML_SetElementHandler(p, &OnStart, &OnEnd);
  XML_SetCharacterDataHandler(p, &OnText);
  XML_SetXmlDeclHandler(p, &OnDecl);
  XML_SetStartDoctypeDeclHandler(p, &OnDoctype);
  XML_Status status = XML_Parse(p, data.data(), static_cast<int>(data.size()), 1);
  XML_ParserFree(p);
  parser_ = nullptr;
  if (status != XML_STATUS_OK || refused_ || nodes_.empty()) return std::nullopt;
  return Flatten(nodes_, 0);
}

// The flag is kept besides stopping the parser, so Read refuses the document whatever status expat
// returns.
void ExpatReference::Refuse() {
  refused_ = true;
  XML_StopParser(ParserOf(parser_), XML_FALSE);
}

void ExpatReference::OnStart(void* user, const char* name, const char** atts) {
  auto* self = static_cast<ExpatReference*>(user);
  if (self->stack_.size() >= static_cast<size_t>(kMaxXmlDepth)) return self->Refuse();
  size_t i = self->nodes_.size();
  FlatNode& n = self->nodes_.emplace_back();
  n.name = Local(name);
  n.start = XML_GetCurrentByteIndex(ParserOf(self->parser_));
  // This is the end of the start tag for now; OnEnd moves it when there is a separate end tag.
  n.end = n.start + XML_GetCurrentByteCount(ParserOf(self->parser_));
  for (const char** a = atts; *a; a += 2) {
    std::string local = Local(a[0]);
    bool seen = false;
    // Two attributes such as a:x and b:x share the local name x, and only the first is kept.
    for (const auto& kv : n.attrs) seen = seen || kv.first == local;
    if (!seen) n.attrs.emplace_back(local, a[1]);
  }
  if (!self->stack_.empty()) self->nodes_[self->stack_.back()].kids.push_back(i);
  self->stack_.push_back(i);
}

void ExpatReference::OnEnd(void* user, const char*) {
  auto* self = static_cast<ExpatReference*>(user);
  int count = XML_GetCurrentByteCount(ParserOf(self->parser_));
  FlatNode& n = self->nodes_[self->stack_.back()];
  // For an element like <b/> expat reports an end event of zero bytes, and the end set in OnStart
  // is already right.
  if (count > 0) n.end = XML_GetCurrentByteIndex(ParserOf(self->parser_)) + count;
  self->stack_.pop_back();
}

void ExpatReference::OnText(void* user, const char* s, int len) {
  auto* self = static_cast<ExpatReference*>(user);
  // expat may deliver one text in several pieces, so they are appended. Text around a child is
  // joined: <a>x<b/>y</a> gives "xy".
  self->nodes_[self->stack_.back()].text.append(s, static_cast<size_t>(len));
}

void ExpatReference::OnDecl(void* user, const char*, const char* encoding, int) {
  // The encoding is null when the declaration leaves it out, and that is accepted.
  if (encoding && strcasecmp(encoding, "UTF-8") != 0) {
    static_cast<ExpatReference*>(user)->Refuse();
  }
}

void ExpatReference::OnDoctype(void* user, const char*, const char*, const char*, int) {
  static_cast<ExpatReference*>(user)->Refuse();
}

}  // namespace quorel::document::testing
