#pragma once
// The full numbering store of a package: every abstract numbering with its
// levels, and every numbering with its level overrides. Plain values.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/document/docx/read/style_store.h"

namespace quorel::document {

struct Level {
  int64_t ilvl = 0;
  std::optional<int64_t> start;
  std::string num_fmt;
  std::string lvl_text;
  std::optional<std::string> lvl_jc;
  std::optional<std::string> suff;
  std::optional<PPr> ppr;
  std::optional<RPr> rpr;
};

struct AbstractNum {
  int64_t abstract_num_id = 0;
  std::string multi_level_type;
  std::map<int64_t, Level> levels;
};

struct LevelOverride {
  int64_t ilvl = 0;
  std::optional<int64_t> start_override;
  std::optional<Level> override_level;
};

struct Num {
  int64_t num_id = 0;
  int64_t abstract_num_id = 0;
  bool has_abstract_id = false;
  std::map<int64_t, LevelOverride> level_overrides;
};

class NumberingStore {
 public:
  // Fills the store from a numbering part, after emptying it. White space
  // only: empty, no error; malformed: empty and "numbering: parse xml: <cause>".
  // The part is read one child of the root at a time; with a budget, that
  // child and the store are charged to it, and once the budget is passed the
  // store is empty and the error is the budget's refusal.
  base::Result<> Parse(std::string_view data, ReadBudget* budget = nullptr);

  const std::map<int64_t, AbstractNum>& AbstractNums() const { return abstract_nums_; }
  const std::map<int64_t, Num>& Nums() const { return nums_; }
  size_t AbstractLen() const { return abstract_nums_.size(); }
  size_t NumLen() const { return nums_.size(); }

 private:
  std::map<int64_t, AbstractNum> abstract_nums_;
  std::map<int64_t, Num> nums_;
};

std::optional<AbstractNum> ParseAbstractNum(const XNode& e);
std::optional<Num> ParseNum(const XNode& e);
std::optional<LevelOverride> ParseLevelOverride(const XNode& e);
std::optional<Level> ParseLevel(const XNode& e);

}  // namespace quorel::document
