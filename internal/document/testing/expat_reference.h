#pragma once
// The XML tree reader's reference: the same reading done with expat, each
// tree flattened to one text (element local names, byte ranges, attributes
// and texts), so the two readers are compared as strings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorel::document {
class XNode;
}

namespace quorel::document::testing {

// One element as both readers see it: its local name, byte range, the
// first attribute of each local name, its text and its children's indices.
struct FlatNode {
  std::string name;
  int64_t start = -1;
  int64_t end = -1;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::string text;
  std::vector<size_t> kids;
};

// The subtree at nodes[i] as text.
std::string Flatten(const std::vector<FlatNode>& nodes, size_t i);
// Appends the subtree at `x` in pre-order.
void FlattenTree(const XNode& x, std::vector<FlatNode>& out);

// The flattened tree ParseXmlTree gives, or nullopt when it refuses the bytes.
std::optional<std::string> ReadWithTree(std::string_view data);

// The flattened tree expat gives, with the tree reader's refusals (document
// type, nesting past kMaxXmlDepth, an encoding other than UTF-8) on top of
// expat's well-formedness; nullopt when refused. One object per read.
class ExpatReference {
 public:
  std::optional<std::string> Read(std::string_view data);

 private:
  static void OnStart(void* user, const char* name, const char** atts);
  static void OnEnd(void* user, const char* name);
  static void OnText(void* user, const char* s, int len);
  static void OnDecl(void* user, const char* version, const char* encoding, int standalone);
  static void OnDoctype(void* user, const char* name, const char* sysid, const char* pubid,
                        int has_internal_subset);
  void Refuse();

  void* parser_ = nullptr;
  std::vector<FlatNode> nodes_;
  std::vector<size_t> stack_;
  bool refused_ = false;
};

}  // namespace quorel::document::testing
