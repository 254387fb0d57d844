#pragma once
// The visibility guard's judgement, apart from any window: what one wake-up of
// a window's watch decides from the page's last reported state and from how
// long the page has been silent, the probe and debug scripts it runs in the
// page, and the diagnostic entries it sends. Pure; one record per watch, used
// by its watch thread alone.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorel::desktop {

inline constexpr std::chrono::milliseconds kVisSettleDelay{900};
inline constexpr std::chrono::milliseconds kVisWatchInterval{400};
inline constexpr int kVisWatchTicks = 20;
inline constexpr int kVisKickBurst = 2;
inline constexpr std::chrono::seconds kVisIdleInterval{5};
inline constexpr int kVisHiddenStreak = 2;
inline constexpr int kVisHealthyStreak = 3;
inline constexpr int kVisReshowLimit = 2;
inline constexpr int kVisNudgeLimit = 1;
inline constexpr std::chrono::seconds kVisSilenceLimit{15};
inline constexpr int kVisSilentProbeLimit = 12;
inline constexpr std::chrono::seconds kVisSelfActWindow{3};
inline constexpr int kVisDebugDefaultSecs = 20;

enum class VisAction { kNone = 0, kReshow = 1, kHardNudge = 2, kGiveUp = 3 };

// One watch's guard record. A new record allows two re-shows and one nudge.
struct VisGuard {
  int reshow_left = kVisReshowLimit;
  int nudge_left = kVisNudgeLimit;
  int streak = kVisHiddenStreak;  // hidden observations in a row before acting; <= 0: default
  int healthy = 0;                // visible observations in a row that restore; <= 0: default
  std::chrono::milliseconds silence{0};  // allowed silence; <= 0: default
  int hidden_left = 0;                   // hidden observations in a row so far
  int visible_left = 0;                  // visible observations in a row so far
  int reshows = 0;
  int nudges = 0;
  bool gave_up = false;
  bool silence_told = false;
  bool debug = false;
};

// One observation of the page's last reported state ("visible", "hidden" or
// empty for unknown), counted per wake-up. Returns what the watch must do.
VisAction ObserveVisibility(VisGuard& guard, std::string_view state);

// The silence rule: given how long the page has been silent, whether a
// "probe-silent" entry is due and whether the window is reset with it (the
// reset spends the same nudge allowance as the hidden rule).
struct VisSilence {
  bool report = false;
  bool nudged = false;
};
VisSilence ApplyPageSilence(VisGuard& guard, std::chrono::milliseconds silent_for);

// A report of the probe is taken only with one of the two states, exactly,
// and a label of 1 to 32 ASCII letters, digits, "-" or "_".
bool ValidWindowLabel(std::string_view label);
bool ValidPageVisState(std::string_view state);

// The debug mode: QUOREL_WINDOW_GUARD_DEBUG is "hidden" (trimmed, any case);
// the forced hiding lasts QUOREL_WINDOW_GUARD_DEBUG_SECONDS (1 to 600, else 20).
struct VisDebug {
  bool on = false;
  int seconds = kVisDebugDefaultSecs;
};
VisDebug VisDebugFromEnv(const char* mode, const char* seconds);

// The script that makes the page report its visibility through the bridge,
// now and (installed once per page) on every visibility change and focus.
// `label` must pass ValidWindowLabel.
std::string VisProbeJS(std::string_view label);
// The debug script that makes the page believe it is hidden for `seconds`.
std::string VisDebugHideJS(int seconds);

// A diagnostic entry of the guard: type "window", code
// "desktop-page-hidden-<kind>", the kind's message and the meta.
struct VisEntry {
  std::string code;
  std::string message;
  nlohmann::json meta;  // counts as numbers, flags as booleans
};
// `kind` is "reshow", "nudged", "unrepaired" or "probe-silent"; `silence`
// is given for the last only.
struct VisSilenceMeta {
  std::chrono::milliseconds silent_for{0};
  bool nudged = false;
};
VisEntry VisGuardEntry(std::string_view kind, std::string_view label, const VisGuard& guard,
                       std::optional<VisSilenceMeta> silence = std::nullopt);

// The next wait of the watch after a wake-up: the rest of the settle delay,
// else one fast poll while any are left (taking it), else the idle interval.
std::chrono::milliseconds NextVisWait(std::chrono::milliseconds since_shown, int& fast_left,
                                      std::chrono::milliseconds settle = kVisSettleDelay,
                                      std::chrono::milliseconds interval = kVisWatchInterval,
                                      std::chrono::milliseconds idle = kVisIdleInterval);

}  // namespace quorel::desktop
