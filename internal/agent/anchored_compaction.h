#pragma once
// AnchoredCompactor: keeps a long session's outgoing history within bounds.
// Unsent long tool results are shortened; a large history keeps its first two
// user turns and its newest turns verbatim, and each middle span folded away
// becomes an anchor message pair, summarised in the background. The folds of
// a session live in ".quorel/session-io/<session>/compaction.json" so every
// later call rebuilds the same prefix (the prompt cache depends on it).
// Compact runs on the turn thread of its session; summaries on threads of
// their own: each is joined soon after it ends (by the next one to end), the
// rest are cancelled and joined by Close.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/agent/compaction.h"
#include "internal/agent/context_budget.h"
#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/result.h"

namespace quorel::agent {

inline constexpr std::string_view kCompactPlaceholder =
    "[Средняя часть диалога сжата: голова и хвост сохранены дословно. Используй последующий "
    "контекст.]";
inline constexpr std::string_view kCompactAck = "Understood, continuing with the current task.";

struct CompactionFold {
  int64_t seq = 0;
  int64_t end_turn = 0;  // ordinal of the user message that began the tail
  bool operator==(const CompactionFold&) const = default;
};

struct CompactionState {
  int64_t next_seq = 1;
  std::vector<CompactionFold> folds{};
  bool operator==(const CompactionState&) const = default;
};

// Summarises a folded middle (plain text) for a session.
using SummarizeFunc = std::function<base::Result<std::string>(
    const base::Context& ctx, std::string_view session_id, std::string_view text)>;

struct CompactionSettings {
  int64_t context_window = 0;   // <= 0: 1,000,000
  int64_t hard_cap = 0;         // 0: 70,000; < 0: off
  int64_t tool_output_len = 0;  // <= 0: 16,000
};

class AnchoredCompactor final : public Compactor {
 public:
  // `session_io` is the workspace's ".quorel/session-io" folder; `summarize`
  // may be empty (then anchors stay without summaries).
  AnchoredCompactor(std::filesystem::path session_io, CompactionSettings settings,
                    SummarizeFunc summarize);
  ~AnchoredCompactor() override;
  AnchoredCompactor(const AnchoredCompactor&) = delete;
  AnchoredCompactor& operator=(const AnchoredCompactor&) = delete;

  using Compactor::Compact;
  Compaction Compact(std::string_view session_id, const std::vector<provider::Message>& messages,
                     int64_t sent_len, Compaction previous) override;

  // Cancels the running summaries and waits for them.
  void Close() override;
  // Waits for the summaries started so far.
  void WaitSummaries();
  // Summary threads not yet joined: the running ones and at most one that ended.
  size_t UnjoinedSummaries();

  const ContextThresholds& thresholds() const { return thresholds_; }
  std::filesystem::path StatePath(std::string_view session_id) const;
  std::filesystem::path SummaryPath(std::string_view session_id, int64_t seq) const;
  CompactionState LoadState(std::string_view session_id) const;

 private:
  // The stored state without the folds a shortened history no longer reaches.
  CompactionState CurrentState(std::string_view session_id,
                               const std::vector<provider::Message>& msgs);
  // `out`: storage for the view (Build).
  Compaction WithAnchors(std::string_view session_id, std::vector<provider::Message> msgs,
                         CompactionState state, std::vector<provider::Message> out);
  // The view of `msgs` with the folds of `state`, made in `out` (copying only
  // the messages that differ from what it holds); `msgs` itself when nothing
  // is folded.
  std::vector<provider::Message> Build(std::string_view session_id,
                                       std::vector<provider::Message>& msgs,
                                       const CompactionState& state,
                                       std::vector<provider::Message> out) const;
  void SaveState(std::string_view session_id, const CompactionState& state) const;
  void RequestSummary(std::string_view session_id, int64_t seq,
                      const std::vector<provider::Message>& middle);
  // One summary, written beside the state; failures are logged.
  void Summarize(const std::string& sid, int64_t seq, const std::string& text);

  // A path below session_io_ opened beneath the state folder, and a folder
  // there made the same way.
  base::FileBeneath In(const std::filesystem::path& path) const;
  base::Result<> MakeFolder(const std::filesystem::path& folder) const;

  const std::filesystem::path session_io_;
  const CompactionSettings settings_;
  const ContextThresholds thresholds_;
  const SummarizeFunc summarize_;
  // Ends the summaries: the context they run under and its cancel.
  const std::pair<base::Context, base::CancelFunc> life_;
  std::mutex mu_;  // guards running_, ended_ and next_id_
  std::map<uint64_t, std::thread> running_;
  // A thread whose summary is done; joined by the next thread to end, or by Close.
  std::thread ended_;
  uint64_t next_id_ = 0;
};

// The text a folded middle is summarised from: one line per user, assistant
// and tool message (tool results cut to 200 characters), at most about 60,000
// characters.
std::string MiddleText(const std::vector<provider::Message>& middle);

}  // namespace quorel::agent
