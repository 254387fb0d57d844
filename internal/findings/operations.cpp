// The registry's changes and the rules that guard each one.

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/findings/errors.h"
#include "internal/findings/store.h"
#include "internal/findings/values.h"

namespace quorel::findings {
namespace {

constexpr std::string_view kDiagAuto = "diag-auto";

// An empty string passes as "not given", so AddEntry can leave these fields out, and a patch can
// send an empty string to clear one of them. The first bad value ends the check.
base::Result<> CheckCommon(const std::string& kind, const std::string& origin,
                           const std::string& class_, const std::string& subclass) {
  if (!kind.empty() && !IsKind(kind)) return std::unexpected(BadValue(kErrUnknownKind, kind));
  if (!origin.empty() && !IsOrigin(origin))
    return std::unexpected(BadValue(kErrUnknownOrigin, origin));
  if (!class_.empty() && !IsClass(class_))
    return std::unexpected(BadValue(kErrUnknownClass, class_));
  if (!subclass.empty() && !IsSubclass(subclass)) {
    return std::unexpected(BadValue(kErrUnknownSubclass, subclass));
  }
  return {};
}

// Starts at the entry count plus one and steps up past codes in use. With three entries coded
// bug-01, bug-03 and bug-04 it tries bug-04, finds it taken and returns bug-05. The width is a
// minimum, so 100 gives bug-100. A code freed by deletion can come round again, unlike a registry
// number.
std::string NextCode(const std::vector<RegistryEntry>& entries) {
  for (size_t n = entries.size() + 1;; ++n) {
    std::string code = fmt::format("bug-{:02d}", n);
    if (std::none_of(entries.begin(), entries.end(),
                     [&](const RegistryEntry& e) { return e.code == code; })) {
      return code;
    }
  }
}

// Searches the way NextCode does: with two items b01 and b03 it tries b03, then returns b04.
std::string NextBacklogID(const std::vector<BacklogItem>& items) {
  for (size_t n = items.size() + 1;; ++n) {
    std::string id = fmt::format("b{:02d}", n);
    if (std::none_of(items.begin(), items.end(),
                     [&](const BacklogItem& b) { return b.id == id; })) {
      return id;
    }
  }
}

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

struct Located {
  std::optional<size_t> chosen;
  // Set as soon as one diag-auto match is skipped, even if another entry is chosen, so it has
  // meaning only when chosen is empty.
  bool auto_only = false;
};

// Finds the entry an address names by id or code. The first allowed match in list order is chosen,
// while the last match of each sort is remembered to detect a clash. A non-empty source limits the
// search to entries with the same source token.
base::Result<Located> Locate(const std::vector<RegistryEntry>& entries, std::string_view address,
                             std::string_view source) {
  Located out;
  std::optional<size_t> last_by_id;
  std::optional<size_t> last_by_code;
  const std::string_view want = SourceToken(source);
  for (size_t i = 0; i < entries.size(); ++i) {
    const RegistryEntry& e = entries[i];
    const bool by_id = !e.id.empty() && e.id == address;
    const bool by_code = !e.code.empty() && e.code == address;
    if (!by_id && !by_code) continue;
    const std::string_view token = SourceToken(e.source);
    if (!source.empty() && token != want) continue;
    bool excluded = false;
    // Without a source, a diag-auto entry is not offered for change; naming that source is the way
    // to reach it.
    if (source.empty() && token == kDiagAuto) {
      excluded = true;
      out.auto_only = true;
    }
    // Skipped diag-auto entries still count here, so an address that is one entry's id and
    // another's code is refused even if one of them is automatic.
    if (by_id) last_by_id = i;
    if (by_code) last_by_code = i;
    if (!excluded && !out.chosen) out.chosen = i;
  }
  // If entry 0 has the address as its id and entry 2 has it as its code, the indexes differ and no
  // guess is made. A single entry whose id and code are equal gives the same index twice and
  // passes.
  if (last_by_id && last_by_code && *last_by_id != *last_by_code) {
    return std::unexpected(base::Error(
        kErrRegistryAddressAmbiguous,
        fmt::format("{}: {} — это id записи {} и code записи {}. Ответ дверь даёт только на тот "
                    "адрес, который книга выдала как id",
                    kErrRegistryAddressAmbiguous.text, base::Quote(address),
                    base::Quote(entries[*last_by_id].code),
                    base::Quote(entries[*last_by_code].id))));
  }
  return out;
}

}  // namespace

// Registry changes need a readable id threshold even when no number is issued, so edits and
// deletions are held back as well. The caller holds mu_.
base::Result<> Store::RefuseRegistryChangeLocked() const {
  if (auto r = RefuseLocked(true); !r) return r;
  if (id_threshold_error_) return std::unexpected(RefuseThresholdLocked());
  return {};
}

// Has three outcomes: an index, an empty optional when nothing matches, and an error. The index is
// good only while mu_ stays held and entries_ keeps its order.
base::Result<std::optional<size_t>> Store::FindForChangeLocked(std::string_view address,
                                                               std::string_view source) const {
  if (auto r = RefuseRegistryChangeLocked(); !r) return std::unexpected(r.error());
  base::Result<Located> at = Locate(entries_, address, source);
  if (!at) return std::unexpected(at.error());
  if (!at->chosen && at->auto_only) return std::unexpected(base::Error(kErrDiagAutoNotEditable));
  return at->chosen;
}

// Runs its checks before the entry is appended, so a refusal adds nothing. Any created_at and
// updated_at the caller sent are overwritten.
base::Result<RegistryEntry> Store::AddEntry(RegistryEntry e) {
  std::lock_guard lock(mu_);
  if (auto r = RefuseRegistryChangeLocked(); !r) return std::unexpected(r.error());
  // From the checks to the write, one step across processes on the file's
  // current content: no two processes hand out one code.
  DiskLock disk(*this);
  if (auto synced = SyncRegistryLocked(); !synced) return std::unexpected(synced.error());
  const Stamp now = Now();
  e.created_at = now;
  e.updated_at = now;
  if (!e.status.empty() && !IsStatus(e.status)) return std::unexpected(BadStatusError(e.status));
  if (!e.priority.empty() && !IsPriority(e.priority)) {
    return std::unexpected(BadValue(kErrUnknownPriority, e.priority));
  }
  if (auto r = CheckCommon(e.kind, e.origin, e.class_, e.subclass); !r) {
    return std::unexpected(r.error());
  }
  if (!e.id.empty()) {
    if (!IsRegistryID(e.id)) return std::unexpected(BadValue(kErrBadRegistryID, e.id));
    for (const RegistryEntry& other : entries_) {
      if (other.id == e.id) {
        return std::unexpected(base::Error(
            kErrRegistryIDTaken, fmt::format("{}: {} (занят записью {})", kErrRegistryIDTaken.text,
                                             base::Quote(e.id), base::Quote(other.code))));
      }
    }
  }
  if (!e.code.empty()) {
    for (const RegistryEntry& other : entries_) {
      if (other.code != e.code) continue;
      return std::unexpected(base::Error(
          kErrCodeTaken,
          fmt::format(
              "{}: имя {} занято записью {} (создана {}) — заведите находку под другим "
              "именем или обновите ту запись",
              kErrCodeTaken.text, base::Quote(e.code),
              other.id.empty() ? std::string("id ещё не выдан (запись старше R3)") : other.id,
              other.created_at.FormatSeconds())));
    }
  }
  // Defaults are filled in after validation: an empty status is accepted and becomes open, while
  // an unknown one has already been refused.
  if (e.status.empty()) e.status = "open";
  if (e.priority.empty()) e.priority = "medium";
  if (e.status == "fixed" && Blank(e.evidence)) {
    return std::unexpected(base::Error(kErrFixedNeedsEvidence));
  }
  if (e.code.empty()) e.code = NextCode(entries_);
  // The number is drawn last, so an entry refused by the checks above doesn't use one up.
  if (e.id.empty()) {
    base::Result<std::string> id = IssueIDLocked();
    if (!id) return std::unexpected(id.error());
    e.id = std::move(*id);
  }
  entries_.push_back(e);
  if (auto saved = SaveLocked(); !saved) return std::unexpected(saved.error());
  return e;
}

// Counts one more sighting of a finding, or creates it on the first. A finding already in memory
// is bumped without the disk lock; only when that lookup yields nothing does it take the lock,
// sync and, if there is a code, look again.
base::Result<Store::Counted> Store::BumpEntry(RegistryEntry event) {
  std::lock_guard lock(mu_);
  if (auto r = RefuseRegistryChangeLocked(); !r) return std::unexpected(r.error());
  const std::string_view token = SourceToken(event.source);
  const auto find = [&]() -> std::optional<size_t> {
    for (size_t i = 0; i < entries_.size(); ++i) {
      // The key is code plus source token, so the same code under another source is a separate
      // entry; the source argument of Locate tells them apart.
      if (entries_[i].code == event.code && SourceToken(entries_[i].source) == token) return i;
    }
    return std::nullopt;
  };
  std::optional<size_t> at;
  if (!event.code.empty()) at = find();
  // A finding this process does not know may exist in the file; a new one
  // gets its code and is written in one step across processes.
  std::optional<DiskLock> disk;
  if (!at) {
    disk.emplace(*this);
    if (auto synced = SyncRegistryLocked(); !synced) return std::unexpected(synced.error());
    if (event.code.empty()) {
      event.code = NextCode(entries_);
    } else {
      // Another process may have added the finding since the last sync, so the search is repeated
      // before a new entry is made.
      at = find();
    }
  }
  const Stamp now = Now();
  if (at) {
    RegistryEntry& e = entries_[*at];
    ++e.count;
    e.updated_at = now;
    NoteChangedLocked(e, 1);
    Counted out{e, false};
    if (auto saved = SaveDebouncedLocked(); !saved) return std::unexpected(saved.error());
    return out;
  }
  event.count = 1;
  event.created_at = now;
  event.updated_at = now;
  // Unlike in AddEntry, an unknown status or priority is replaced, not refused, so the sighting is
  // still recorded: priority "urgent" becomes medium.
  if (!IsStatus(event.status)) event.status = "open";
  if (!IsPriority(event.priority)) event.priority = "medium";
  base::Result<std::string> id = IssueIDLocked();
  if (!id) return std::unexpected(id.error());
  event.id = std::move(*id);
  entries_.push_back(event);
  Counted out{std::move(event), true};
  // Written at once, so the other processes count on this record rather than
  // starting their own.
  if (!closed_) last_save_ = clock_->Steady();
  if (auto saved = SaveLocked(); !saved) return std::unexpected(saved.error());
  return out;
}

// Builds the patched entry on a copy and returns it without storing it, so an error leaves
// entries_ unchanged. An unset optional means the field stays as it is. The refusals all come
// before the first assignment, and that order must be kept.
base::Result<RegistryEntry> Store::ApplyPatchLocked(size_t index, const RegistryPatch& p) {
  RegistryEntry e = entries_[index];
  if (p.status && !IsStatus(*p.status)) return std::unexpected(BadStatusError(*p.status));
  if (p.priority && !IsPriority(*p.priority)) {
    return std::unexpected(BadValue(kErrUnknownPriority, *p.priority));
  }
  if (auto r = CheckCommon(p.kind.value_or(""), p.origin.value_or(""), p.class_.value_or(""),
                           p.subclass.value_or(""));
      !r) {
    return std::unexpected(r.error());
  }
  // A ground needs a field name and a reason text. Its at and was are refused when a caller sends
  // them, because the store stamps the time itself below and writes was as empty.
  if (p.grounds) {
    for (const auto& [field, ground] : *p.grounds) {
      if (Blank(field)) {
        return std::unexpected(base::Error(
            kErrBadGround,
            fmt::format(
                "{}: пришло основание с пустым именем поля — основание, не называющее поле, "
                "не к чему отнести и нечем проверить",
                kErrBadGround.text)));
      }
      if (Blank(ground.text)) {
        return std::unexpected(base::Error(
            kErrBadGround,
            fmt::format(
                "{}: grounds.{} пришло без причины (text) — R3 требует, чтобы рядом со "
                "значением стояло, ЧЕМ оно заслужено, иначе поле ВЫГЛЯДИТ обоснованным там, "
                "где основания нет",
                kErrBadGround.text, field)));
      }
      if (ground.at.set) {
        return std::unexpected(base::Error(
            kErrBadGround,
            fmt::format("{}: grounds.{}.at пришло в теле — время основания ставит книга при записи "
                        "(так же, как у updated_at), а не вызывающий",
                        kErrBadGround.text, field)));
      }
      if (!ground.was.empty()) {
        return std::unexpected(base::Error(
            kErrBadGround,
            fmt::format("{}: grounds.{}.was пришло в теле — прежнее значение кладёт разбор при "
                        "СНЯТИИ значения, а дверь снятий не делает; снятие в книге — отдельный "
                        "исход с отдельным основанием",
                        kErrBadGround.text, field)));
      }
    }
  }
  if (p.id) {
    if (!IsRegistryID(*p.id)) return std::unexpected(BadValue(kErrBadRegistryID, *p.id));
    for (const RegistryEntry& other : entries_) {
      // Comparing addresses lets a patch repeat the entry's own current id without being reported
      // as a clash with itself.
      if (other.id == *p.id && &other != &entries_[index]) {
        return std::unexpected(base::Error(
            kErrRegistryIDTaken, fmt::format("{}: {} (занят записью {})", kErrRegistryIDTaken.text,
                                             base::Quote(*p.id), base::Quote(other.code))));
      }
    }
  }
  // Only a full wipe of existing names is stopped: an empty list for an entry that has none
  // passes, and a shorter non-empty list replaces the old one.
  if (p.aliases && p.aliases->empty() && !e.aliases.empty()) {
    return std::unexpected(base::Error(
        kErrAliasesLost,
        fmt::format("{}: у записи {} их {} ({}) — сотрутся молча. aliases ведёт загрузчик (прежнее "
                    "имя при совпадении имён), а не человек: очистка списка рвёт нитку к прежним "
                    "ссылкам на запись. Пришлите имена в aliases, если снимаете пометку",
                    kErrAliasesLost.text, base::Quote(e.code), e.aliases.size(),
                    fmt::join(e.aliases, ", "))));
  }
  // The rules below judge the state after the patch. A patch with just status fixed passes if
  // evidence is already stored, and one that blanks the evidence of a fixed entry is refused.
  // These references may point into e, so they must be used before e is assigned.
  const std::string& next_status = p.status ? *p.status : e.status;
  const std::string& next_evidence = p.evidence ? *p.evidence : e.evidence;
  const std::string& next_cause = p.cause ? *p.cause : e.cause;
  if (next_status == "fixed" && Blank(next_evidence)) {
    return std::unexpected(base::Error(kErrFixedNeedsEvidence));
  }
  // Ownership is read from the stored source, so a patch can't escape the rules by changing source
  // in the same request.
  const bool automatic = SourceToken(e.source) == kDiagAuto;
  if (automatic && (next_status == "known" || next_status == "fixed") && Blank(next_cause) &&
      Blank(next_evidence)) {
    return std::unexpected(base::Error(
        kErrDiagAutoNeedsReason,
        fmt::format("{} (запись {})", kErrDiagAutoNeedsReason.text, base::Quote(e.code))));
  }
  // BumpEntry finds entries by code and source token, so a new token would make the next repeat
  // start a second entry. A different spelling with the same token is allowed.
  if (automatic && p.source && SourceToken(*p.source) != kDiagAuto) {
    return std::unexpected(base::Error(
        kErrDiagAutoNotEditable,
        fmt::format("{}: запись {} ведёт конвейер авто-фиксации — смена source на {} отсоединила "
                    "бы её от счётчика повторов, и то же срабатывание завелось бы заново отдельной "
                    "записью. Правится состояние записи, а не её владелец",
                    kErrDiagAutoNotEditable.text, base::Quote(e.code), base::Quote(*p.source))));
  }
  if (p.count && *p.count < 0) {
    return std::unexpected(
        base::Error(kErrBadCount, fmt::format("{} (прислано {})", kErrBadCount.text, *p.count)));
  }

  const Stamp now = Now();
  if (p.evidence) e.evidence = *p.evidence;
  if (p.status) e.status = *p.status;
  if (p.priority) e.priority = *p.priority;
  if (p.symptom) e.symptom = *p.symptom;
  if (p.cause) e.cause = *p.cause;
  if (p.fix) e.fix = *p.fix;
  if (p.source) e.source = *p.source;
  if (p.labels) e.labels = *p.labels;
  if (p.count) e.count = *p.count;
  if (p.id) e.id = *p.id;
  if (p.kind) e.kind = *p.kind;
  if (p.component) e.component = *p.component;
  if (p.origin) e.origin = *p.origin;
  if (p.class_) e.class_ = *p.class_;
  if (p.subclass) e.subclass = *p.subclass;
  if (p.grounds) {
    // Grounds are merged by field: a field sent here replaces its old ground, and fields not sent
    // keep theirs.
    for (const auto& [field, ground] : *p.grounds) {
      e.grounds[field] = Ground{std::string(base::TrimSpace(ground.text)), "", now};
    }
  }
  if (p.trap) e.trap = *p.trap;
  if (p.outcome_id) e.outcome_id = *p.outcome_id;
  if (p.aliases) e.aliases = *p.aliases;
  if (p.must_read) e.must_read = *p.must_read;
  e.updated_at = now;
  return e;
}

// An empty optional means no such entry. The patched copy replaces the stored entry in one
// assignment, once ApplyPatchLocked has accepted it.
base::Result<std::optional<RegistryEntry>> Store::UpdateEntry(std::string_view address,
                                                              std::string_view source,
                                                              const RegistryPatch& patch) {
  std::lock_guard lock(mu_);
  base::Result<std::optional<size_t>> at = FindForChangeLocked(address, source);
  if (!at) return std::unexpected(at.error());
  if (!*at) return std::optional<RegistryEntry>();
  base::Result<RegistryEntry> next = ApplyPatchLocked(**at, patch);
  if (!next) return std::unexpected(next.error());
  entries_[**at] = *next;
  NoteChangedLocked(*next, 0);
  if (auto saved = SaveNowLocked(); !saved) return std::unexpected(saved.error());
  return std::optional<RegistryEntry>(std::move(*next));
}

base::Result<std::optional<RegistryEntry>> Store::DeleteEntry(std::string_view address,
                                                              std::string_view source, bool force) {
  std::lock_guard lock(mu_);
  base::Result<std::optional<size_t>> at = FindForChangeLocked(address, source);
  if (!at) return std::unexpected(at.error());
  if (!*at) return std::optional<RegistryEntry>();
  // A copy, because evidence points into it and it is returned after RemoveLocked has taken the
  // entry out.
  const RegistryEntry e = entries_[**at];
  const std::string_view evidence = base::TrimSpace(e.evidence);
  // Needs both a closed status and non-blank evidence, so a known entry explained only by its
  // cause can be deleted without force. Force skips this rule but not the checks in
  // FindForChangeLocked.
  if (!force && (e.status == "fixed" || e.status == "known") && !evidence.empty()) {
    return std::unexpected(base::Error(
        kErrHistoryProtected,
        fmt::format("{}: {} ({}) закрыта с доказательством на {} симв. — это история реально "
                    "бывшего дефекта, а не мусор. Удаление такой записи стирает след; если запись "
                    "и правда описывает несуществующее состояние — снимите её с ?force=1, назвав "
                    "причину",
                    kErrHistoryProtected.text, base::Quote(e.code), e.status,
                    base::CountRunes(evidence))));
  }
  if (auto r = RemoveLocked(**at); !r) return std::unexpected(r.error());
  return std::optional<RegistryEntry>(e);
}

// Goes in the same order as AddEntry: refuse, validate, fill defaults, then append and save. It
// calls RefuseLocked directly, without the extra threshold check that registry changes get.
base::Result<BacklogItem> Store::AddBacklog(BacklogItem b) {
  std::lock_guard lock(mu_);
  if (auto r = RefuseLocked(false); !r) return std::unexpected(r.error());
  if (!b.id.empty()) {
    for (const BacklogItem& other : backlog_) {
      if (other.id != b.id) continue;
      return std::unexpected(base::Error(
          kErrBacklogIDTaken, fmt::format("{}: {} (занят записью {})", kErrBacklogIDTaken.text,
                                          base::Quote(b.id), base::Quote(other.title))));
    }
  }
  if (!b.status.empty() && !IsBacklogStatus(b.status)) {
    return std::unexpected(BadValue(kErrUnknownBacklogStatus, b.status));
  }
  if (!b.priority.empty() && !IsPriority(b.priority)) {
    return std::unexpected(BadValue(kErrUnknownPriority, b.priority));
  }
  const Stamp now = Now();
  b.created_at = now;
  b.updated_at = now;
  if (b.status.empty()) b.status = "todo";
  if (b.priority.empty()) b.priority = "medium";
  if (b.id.empty()) b.id = NextBacklogID(backlog_);
  backlog_.push_back(b);
  if (auto saved = SaveNowLocked(); !saved) return std::unexpected(saved.error());
  return b;
}

base::Result<std::optional<BacklogItem>> Store::UpdateBacklog(std::string_view id,
                                                              const BacklogPatch& p) {
  std::lock_guard lock(mu_);
  if (auto r = RefuseLocked(false); !r) return std::unexpected(r.error());
  std::optional<size_t> at;
  size_t matches = 0;
  // The scan runs to the end rather than stopping at the first match, since duplicates have to be
  // counted.
  for (size_t i = 0; i < backlog_.size(); ++i) {
    if (backlog_[i].id != id) continue;
    ++matches;
    at = i;
  }
  // With two items under b03 there is no telling which one is meant, so neither is changed.
  if (matches >= 2) {
    return std::unexpected(
        base::Error(kErrBacklogIDAmbiguous,
                    fmt::format("{}: {} встречается {} раза (дубли разводит load)",
                                kErrBacklogIDAmbiguous.text, base::Quote(id), matches)));
  }
  if (!at) return std::optional<BacklogItem>();
  if (p.status && !IsBacklogStatus(*p.status)) {
    return std::unexpected(BadValue(kErrUnknownBacklogStatus, *p.status));
  }
  if (p.priority && !IsPriority(*p.priority)) {
    return std::unexpected(BadValue(kErrUnknownPriority, *p.priority));
  }
  // The checks are finished by now, so editing in place can't leave a half-applied patch.
  BacklogItem& b = backlog_[*at];
  if (p.status) b.status = *p.status;
  if (p.priority) b.priority = *p.priority;
  if (p.title) b.title = *p.title;
  if (p.why) b.why = *p.why;
  if (p.labels) b.labels = *p.labels;
  b.updated_at = Now();
  BacklogItem out = b;
  if (auto saved = SaveNowLocked(); !saved) return std::unexpected(saved.error());
  return std::optional<BacklogItem>(std::move(out));
}

}  // namespace quorel::findings
