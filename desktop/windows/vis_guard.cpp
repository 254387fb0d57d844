/*
 * Decides, without touching a window, how to repair a page that calls itself hidden while its
 * window is on screen. ObserveVisibility and ApplyPageSilence work on the same VisGuard record and
 * draw on one nudge allowance; HealthyReset, reached after enough visible observations in a row,
 * gives the allowances back. VisProbeJS builds the script whose reports become those observations,
 * and the two Valid functions say which reports may be taken. VisGuardEntry reads the counts from
 * the record, so it has to run after the decision it describes.
 */
#include "desktop/windows/vis_guard.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace quorel::desktop {
namespace {

// Begins a new healthy period. The totals reshows and nudges stay as they are, since the entries
// report them for the whole life of the record.
void HealthyReset(VisGuard& g) {
  g.reshow_left = kVisReshowLimit;
  g.nudge_left = kVisNudgeLimit;
  g.gave_up = false;
  g.silence_told = false;
}

constexpr std::string_view kDebugMark =
    " (ОТЛАДОЧНЫЙ ПРОГОН: страница скрыта принудительно, QUOREL_WINDOW_GUARD_DEBUG)";

std::string_view MessageOf(std::string_view kind) {
  if (kind == "reshow") {
    return "Окно показано, а страница WebView считала себя скрытой (ввод не доходил) — окно "
           "перепоказано и сфокусировано";
  }
  if (kind == "nudged") {
    return "Страница осталась скрытой при видимом окне — выполнена жёсткая переустановка окна "
           "(скрыть/показать/фокус)";
  }
  if (kind == "unrepaired") {
    return "Страница осталась скрытой при видимом окне, восстановить не удалось — требуется "
           "перезапуск приложения";
  }
  return "Окно показано, но страница WebView не отвечает на зонд состояния: это «нет данных», а "
         "не «всё хорошо» — выполнена переустановка окна";
}

}  // namespace

// With the defaults, an unbroken run of hidden observations gives a re-show on the 2nd and 4th,
// the nudge on the 6th and giving up on the 8th. An empty state moves neither count, so it does
// not break a run.
VisAction ObserveVisibility(VisGuard& g, std::string_view state) {
  if (state == "hidden") {
    g.visible_left = 0;
    ++g.hidden_left;
    int streak = g.streak > 0 ? g.streak : kVisHiddenStreak;
    if (g.hidden_left < streak) return VisAction::kNone;
    g.hidden_left = 0;
    // Keeps kGiveUp to one return per healthy period; only HealthyReset clears the flag.
    if (g.gave_up) return VisAction::kNone;
    if (g.reshow_left > 0) {
      --g.reshow_left;
      ++g.reshows;
      return VisAction::kReshow;
    }
    if (g.nudge_left > 0) {
      --g.nudge_left;
      ++g.nudges;
      return VisAction::kHardNudge;
    }
    g.gave_up = true;
    return VisAction::kGiveUp;
  }
  if (state == "visible") {
    g.hidden_left = 0;
    ++g.visible_left;
    int healthy = g.healthy > 0 ? g.healthy : kVisHealthyStreak;
    if (g.visible_left >= healthy) {
      g.visible_left = 0;
      HealthyReset(g);
    }
  }
  return VisAction::kNone;
}

// The limit itself counts as silence: by default 15000 ms reports and 14999 ms does not. The
// report is due even with no nudge left; nudged then stays false and the caller must leave the
// window alone.
VisSilence ApplyPageSilence(VisGuard& g, std::chrono::milliseconds silent_for) {
  auto limit = g.silence > std::chrono::milliseconds::zero()
                   ? g.silence
                   : std::chrono::milliseconds(kVisSilenceLimit);
  VisSilence out;
  if (silent_for < limit || g.silence_told) return out;
  g.silence_told = true;
  out.report = true;
  if (g.nudge_left > 0) {
    --g.nudge_left;
    ++g.nudges;
    out.nudged = true;
  }
  return out;
}

// Quotes and backslashes have to be refused here, because VisProbeJS puts the label into a script
// string without escaping it.
bool ValidWindowLabel(std::string_view label) {
  if (label.empty() || label.size() > 32) return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

bool ValidPageVisState(std::string_view state) { return state == "visible" || state == "hidden"; }

VisDebug VisDebugFromEnv(const char* mode, const char* seconds) {
  VisDebug d;
  d.on = mode != nullptr && base::EqualFoldAscii(base::TrimSpace(mode), "hidden");
  if (seconds != nullptr) {
    auto n = base::ParseDecimalInt64(base::TrimSpace(seconds));
    if (n && *n >= 1 && *n <= 600) d.seconds = static_cast<int>(*n);
  }
  return d;
}

// Doubled braces are fmt's way to write single ones. The label and the first send stand outside
// the once-per-page block, so running the script again gives a fresh report without adding
// listeners.
std::string VisProbeJS(std::string_view label) {
  // The label is checked by the caller (letters, digits, "-", "_"), so it
  // stands between single quotes as it is.
  return fmt::format(
      R"JS((function(){{try{{
window.__quorelVisLabel='{}';
var send=function(){{try{{
var st=document.visibilityState==='visible'?'visible':'hidden';
var b=window.__QUOREL_BRIDGE__||{{}};var t=b.token||'';
if(!t){{try{{t=sessionStorage.getItem('quorel-bridge-token')||'';}}catch(e){{}}}}
fetch('/__quorel/call/ReportPageVisibility',{{method:'POST',cache:'no-store',
headers:{{'Content-Type':'application/json','X-Quorel-Token':t}},
body:JSON.stringify([st,window.__quorelVisLabel])}}).catch(function(){{}});
}}catch(e){{}}}};
send();
if(!window.__quorelVisGuard){{window.__quorelVisGuard=true;
document.addEventListener('visibilitychange',send);window.addEventListener('focus',send);}}
}}catch(e){{}}}})();)JS",
      label);
}

// A second run in the same page returns at once, so the deadline is never extended. The event
// fires about every 700 ms and one last time after the deadline, when listeners read the real
// state again.
std::string VisDebugHideJS(int seconds) {
  return fmt::format(
      R"JS((function(){{try{{
if(window.__quorelVisDebugUntil)return;
window.__quorelVisDebugUntil=Date.now()+{};
var real=Object.getOwnPropertyDescriptor(Document.prototype,'visibilityState');
Object.defineProperty(document,'visibilityState',{{configurable:true,get:function(){{
if(Date.now()<window.__quorelVisDebugUntil)return 'hidden';
return real&&real.get?real.get.call(document):'visible';}}}});
var fire=function(){{document.dispatchEvent(new Event('visibilitychange'));
if(Date.now()<window.__quorelVisDebugUntil)setTimeout(fire,700);}};
fire();
}}catch(e){{}}}})();)JS",
      static_cast<long long>(seconds) * 1000);
}

VisEntry VisGuardEntry(std::string_view kind, std::string_view label, const VisGuard& g,
                       std::optional<VisSilenceMeta> silence) {
  VisEntry e;
  e.code = fmt::format("desktop-page-hidden-{}", kind);
  e.message = std::string(MessageOf(kind));
  e.meta = nlohmann::json::object();
  e.meta["reason"] = std::string(label);
  // Taken after the allowance was spent: the first re-show gives reshows 1 and windowLeft 1.
  e.meta["reshows"] = g.reshows;
  e.meta["nudges"] = g.nudges;
  e.meta["windowLeft"] = g.reshow_left;
  e.meta["nudgeLeft"] = g.nudge_left;
  if (silence) {
    // Whole seconds, cut and not rounded: 15999 ms becomes 15.
    e.meta["silentSeconds"] =
        std::chrono::duration_cast<std::chrono::seconds>(silence->silent_for).count();
    e.meta["nudged"] = silence->nudged;
  }
  if (g.debug) {
    e.message += kDebugMark;
    e.meta["debug"] = true;
  }
  return e;
}

std::chrono::milliseconds NextVisWait(std::chrono::milliseconds since_shown, int& fast_left,
                                      std::chrono::milliseconds settle,
                                      std::chrono::milliseconds interval,
                                      std::chrono::milliseconds idle) {
  // Settling uses up no fast poll: 100 ms into a 900 ms delay, the wait is 800 ms and fast_left
  // keeps its value.
  if (since_shown < settle) {
    auto rest = settle - since_shown;
    return rest > std::chrono::milliseconds::zero() ? rest : interval;
  }
  if (fast_left > 0) {
    --fast_left;
    return interval;
  }
  return idle;
}

}  // namespace quorel::desktop
