#include "internal/agent/doom_detector.h"

#include <openssl/evp.h>

#include <set>
#include <utility>

#include "internal/base/digest.h"

namespace quorel::agent {
namespace {

bool SameCall(const ObsInfo& a, const ObsInfo& b) { return a.name == b.name && a.args == b.args; }

// The number of steps among the newest observations that all match the
// newest one, counting back until the first that does not.
template <class Deque, class Match>
int StepsOfRun(const Deque& turns, Match match) {
  std::set<int> steps;
  for (auto it = turns.rbegin(); it != turns.rend() && match(it->info); ++it) {
    steps.insert(it->step);
  }
  return static_cast<int>(steps.size());
}

}  // namespace

DoomVerdict DoomDetector::Record(std::string name, std::string args_hash, std::string result_hash,
                                 int step) {
  std::lock_guard lock(mu_);
  turns_.push_back(Observation{.info = {.name = std::move(name),
                                        .args = std::move(args_hash),
                                        .result = std::move(result_hash)},
                               .step = step});
  while (turns_.size() > kWindow) turns_.pop_front();

  const ObsInfo newest = turns_.back().info;
  // The same call asked again is a repetition even within one step.
  int repeated = 0;
  for (auto it = turns_.rbegin(); it != turns_.rend() && SameCall(it->info, newest); ++it) {
    ++repeated;
  }
  if (repeated > 4) return {std::string(kDoomRepeated), std::string(kDoomAbort)};
  if (repeated > 2) return {std::string(kDoomRepeated), std::string(kDoomWarn)};

  // Different calls of one step may well give the same (often empty) result:
  // only steps count here.
  const int noop = StepsOfRun(turns_, [&](const ObsInfo& o) { return o.result == newest.result; });
  if (noop > 3) return {std::string(kDoomNoop), std::string(kDoomAbort)};
  if (noop > 2) return {std::string(kDoomNoop), std::string(kDoomWarn)};

  switch (OscillationCountLocked()) {
    case 2:
      return {std::string(kDoomOscillation), std::string(kDoomAbort)};
    case 1:
      return {std::string(kDoomOscillation), std::string(kDoomWarn)};
    default:
      return {};
  }
}

int DoomDetector::OscillationCountLocked() const {
  const size_t n = turns_.size();
  if (n < 4) return 0;
  // p(k): the k-th observation counted back from the newest (p(1) the newest).
  auto p = [&](size_t k) -> const ObsInfo& { return turns_[n - k].info; };
  if (!SameCall(p(1), p(3)) || !SameCall(p(2), p(4))) return 0;
  if (SameCall(p(1), p(2))) return 0;
  if (n == 6 && SameCall(p(5), p(1)) && SameCall(p(6), p(2))) return 2;
  return 1;
}

std::vector<ObsInfo> DoomDetector::Obs() const {
  std::lock_guard lock(mu_);
  std::vector<ObsInfo> out;
  out.reserve(turns_.size());
  for (const Observation& o : turns_) out.push_back(o.info);
  return out;
}

std::string DoomHash(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  return base::LowerHex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

}  // namespace quorel::agent
