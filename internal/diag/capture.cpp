/*
 * Records an event in two places: a count in the findings registry and, at most once per cooldown
 * for each code, a JSON artifact in the errors folder. Capture cleans the entry, settles its code
 * through the registry, builds the artifact with a snapshot of the program's state, and then
 * decides whether to write it. The registry comes first, so events inside the cooldown are still
 * counted.
 */
#include "internal/diag/capture.h"

#include <cmath>
#include <utility>

#include "internal/base/file.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/findings/store.h"

namespace quorel::diag {

// Starts from what the entry's metadata says and lets a live loop override it. Metadata values
// that are missing or not strings become empty.
Snapshot BuildSnapshot(const Entry& entry, const LoopSource& loops, std::string_view version) {
  Snapshot s;
  s.version = std::string(version);
  if (entry.meta.is_object()) {
    auto text = [&](const char* key) {
      auto it = entry.meta.find(key);
      return it != entry.meta.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    s.session_id = text("sessionId");
    s.mode = text("mode");
    s.model = text("model");
  }
  if (std::optional<double> elapsed = MetaFloat(entry.meta, "elapsed")) {
    const int64_t at_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(entry.timestamp.time_since_epoch())
            .count();
    s.timings = {{"elapsedMs", *elapsed},
                 {"startMs", at_ms - static_cast<int64_t>(std::trunc(*elapsed))}};
  }
  if (loops) {
    std::optional<LoopInfo> loop = loops(s.session_id);
    if (loop && loop->active) {
      // The loop's model replaces the one from the metadata outright, the mode only when the loop
      // names one.
      s.model = loop->model;
      if (!loop->mode.empty()) s.mode = loop->mode;
      s.loop = LoopSnapshot{.active = true,
                            .fill_pct = std::round(loop->context_fraction * 1000) / 10,
                            .turn = loop->turn,
                            .last_tool = loop->last_tool,
                            .repeat_streak = loop->repeat_streak,
                            .diag_fail_streak = loop->diag_fail_streak};
    }
  }
  return s;
}

// Without a clock the system clock serves, and without a version the build's own. The registry has
// no fallback, and Capture uses it unchecked, so it must be supplied.
CaptureStore::CaptureStore(Options options)
    : errors_dir_(std::move(options.errors_dir)),
      registry_(options.registry),
      clock_(options.clock != nullptr ? *options.clock : base::SystemClock::Get()),
      loops_(std::move(options.loops)),
      version_(options.version.empty() ? buildinfo::String() : std::move(options.version)) {}

base::Result<CaptureStore::Captured> CaptureStore::Capture(Entry entry, int64_t repeats) {
  entry = SanitizeEntry(std::move(entry));
  if (entry.code.empty() && entry.source != "manual") entry.code = FallbackCode(entry);

  // Covers the registry calls, the cooldown table and the file write together. The loop source is
  // also called under it and must not call back into Capture on this store.
  std::lock_guard lock(mu_);
  const base::WallTime now = clock_.Now();
  if (entry.timestamp == base::WallTime{}) entry.timestamp = now;
  const std::string source = entry.source.empty() ? "diag-auto" : entry.source;
  const std::string label = source == "manual" ? "manual" : "diag";

  findings::RegistryEntry candidate;
  candidate.code = entry.code;
  candidate.symptom = entry.message;
  candidate.source = source;
  candidate.priority = "medium";
  candidate.labels = {label};
  base::Result<findings::Store::Counted> counted = registry_->BumpEntry(candidate);
  if (!counted) return std::unexpected(counted.error());
  // The registry's code is the one used from here on, so repeats, file name and cooldown agree. A
  // manual entry may have arrived without any.
  entry.code = counted->entry.code;
  candidate.code = entry.code;
  // The first occurrence is already counted, hence the start at 1: three repeats make two more
  // calls, and zero or one makes none. `created` keeps the answer of the first call.
  for (int64_t i = 1; i < repeats; ++i) {
    base::Result<findings::Store::Counted> again = registry_->BumpEntry(candidate);
    if (!again) return std::unexpected(again.error());
    counted->entry = std::move(again->entry);
  }

  ErrorArtifact artifact{.type = entry.type,
                         .code = entry.code,
                         .message = entry.message,
                         .meta = entry.meta,
                         .timestamp = entry.timestamp,
                         .snapshot = BuildSnapshot(entry, loops_, version_),
                         .source = source};
  // The size is measured in compact form, though the file is written indented. Only the metadata
  // is replaced; message and snapshot stay.
  if (const size_t n = MarshalArtifact(artifact, "").size(); n > kMaxArtifactBytes) {
    artifact.meta = {{"_truncated", true}, {"_reason", "artifact over size limit"}, {"_bytes", n}};
  }

  auto last = last_.find(entry.code);
  if (last == last_.end() || now - last->second >= kArtifactCooldown) {
    // The errors folder and the artifact are opened beneath the state folder,
    // never through a link planted there.
    const base::FileBeneath errors = base::InStateFolder(errors_dir_);
    std::error_code ec;
    std::filesystem::create_directories(errors.root, ec);  // the state folder itself
    QUOREL_RETURN_IF_ERROR(base::MakeFolders(errors));
    if (base::Result<> w = base::WriteFileAtomic(base::StateChild(errors, ArtifactFileName(entry)),
                                                 MarshalArtifact(artifact, "  "), 0600);
        !w) {
      return std::unexpected(w.error());
    }
    // Set only after a successful write, so a failed one does not start the cooldown and the next
    // event with this code tries again.
    last_[entry.code] = now;
  }
  return Captured{std::move(counted->entry), counted->created};
}

}  // namespace quorel::diag
