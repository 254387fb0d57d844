/*
 * Converts findings and backlog tasks between JSON text and records, and checks text for valid
 * UTF-8. Reading turns bytes into a json value, then ReadEntry or ReadBacklogItem checks the known
 * keys and collects the others as raw text; whole files go through the blank and UTF-8 checks
 * first and then use the same record readers. Writing emits the known keys in a fixed order and
 * appends the collected ones. The two key tables join both directions, because they decide what
 * counts as unknown. The storage report is built separately from these paths.
 */
#include "internal/findings/records.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/findings/errors.h"

namespace quorel::findings {

// The id stays on the error next to the longer text, so a caller can still match the error by id.
base::Error BadValue(const base::ErrorId& id, std::string_view got) {
  return base::Error(id, fmt::format("{} (прислано {})", id.text, base::Quote(got)));
}

base::Error BadStatusError(std::string_view got) { return BadValue(kErrUnknownStatus, got); }

std::string_view SourceToken(std::string_view source) {
  // The separator includes its spaces, so "a|b" is one token, while " diag-auto | front " gives
  // "diag-auto". The result is a view, so the text behind source must outlive it.
  const size_t bar = source.find(" | ");
  if (bar != std::string_view::npos) source = source.substr(0, bar);
  return base::TrimSpace(source);
}

namespace {

// A new field needs its key here as well as in ReadEntry and WriteEntry. If it were missing here,
// the field would also be collected as unknown and written a second time after the known keys.
constexpr std::string_view kRegistryKeys[] = {
    "code",    "symptom",     "cause",     "fix",        "evidence",   "status",
    "source",  "priority",    "labels",    "count",      "created_at", "updated_at",
    "id",      "kind",        "component", "origin",     "class",      "subclass",
    "grounds", "readability", "trap",      "outcome_id", "aliases",    "must_read"};
constexpr std::string_view kBacklogKeys[] = {
    "id", "title", "src", "why", "status", "priority", "labels", "created_at", "updated_at"};

// type_name gives only the JSON kind, such as "string" or "number", so the message does not show
// the value itself.
base::Error TypeError(std::string_view key, std::string_view want, const json& got) {
  return base::MakeError("поле {}: ожидалось {}, пришло {}", key, want, got.type_name());
}

// Each reader leaves the field as it is for a missing key or null.
base::Result<> Text(const json& obj, std::string_view key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return std::unexpected(TypeError(key, "строка", *it));
  out = it->get<std::string>();
  return {};
}

base::Result<> Texts(const json& obj, std::string_view key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return std::unexpected(TypeError(key, "список строк", *it));
  // Filled aside and moved at the end, so a bad item halfway leaves out untouched.
  std::vector<std::string> list;
  list.reserve(it->size());
  for (const json& v : *it) {
    // A null item keeps its place as an empty string: ["a",null] becomes two items, "a" and "".
    if (v.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!v.is_string()) return std::unexpected(TypeError(key, "список строк", *it));
    list.push_back(v.get<std::string>());
  }
  out = std::move(list);
  return {};
}

base::Result<> Integer(const json& obj, std::string_view key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // The parser stores -3 as signed and 7 as unsigned, and is_number_integer is true for both, so
  // the two kinds are told apart here. Signed values always fit.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<int64_t>();
    return {};
  }
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    // 9223372036854775807 still fits. One more falls through to the type error instead of wrapping
    // to a negative number.
    if (u <= static_cast<uint64_t>(INT64_MAX)) {
      out = static_cast<int64_t>(u);
      return {};
    }
  }
  return std::unexpected(TypeError(key, "целое число", *it));
}

base::Result<> Bool(const json& obj, std::string_view key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return std::unexpected(TypeError(key, "true или false", *it));
  out = it->get<bool>();
  return {};
}

// Has no error path: null, objects and arrays give an unset stamp, and numbers and booleans are
// handed to Stamp::Parse as their JSON text. A damaged date therefore does not cost the whole
// record.
Stamp StampOf(const json& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return Stamp::Parse(base::TrimSpace(v.get_ref<const std::string&>()));
  if (v.is_structured()) return {};
  return Stamp::Parse(v.dump());
}

// Unlike the readers above, null overwrites out with an unset stamp; only a missing key leaves it
// alone.
void StampField(const json& obj, std::string_view key, Stamp& out) {
  auto it = obj.find(key);
  if (it != obj.end()) out = StampOf(*it);
}

base::Result<> Grounds(const json& obj, std::map<std::string, Ground>& out) {
  auto it = obj.find("grounds");
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_object()) return std::unexpected(TypeError("grounds", "объект", *it));
  std::map<std::string, Ground> grounds;
  for (auto g = it->begin(); g != it->end(); ++g) {
    Ground ground;
    // A null ground still gets its entry, with empty texts and an unset stamp, so {"status":null}
    // yields one ground rather than none.
    if (!g->is_null()) {
      if (!g->is_object()) return std::unexpected(TypeError("grounds." + g.key(), "объект", *g));
      if (auto r = Text(*g, "text", ground.text); !r) return r;
      if (auto r = Text(*g, "was", ground.was); !r) return r;
      StampField(*g, "at", ground.at);
    }
    grounds[g.key()] = std::move(ground);
  }
  out = std::move(grounds);
  return {};
}

// obj must be an object, because it.key() throws for other values; both callers check that first.
// N is deduced from the table, so a table can grow without a change here.
template <size_t N>
UnknownFields CollectUnknown(const json& obj, const std::string_view (&known)[N]) {
  UnknownFields out;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (std::find(std::begin(known), std::end(known), it.key()) != std::end(known)) continue;
    // The map is created at the first unknown key, which keeps "none" as nullopt rather than an
    // empty map. Being a std::map, it also sorts the keys by bytes, and that becomes their order
    // on writing.
    if (!out) out.emplace();
    (*out)[it.key()] = it->dump();
  }
  return out;
}

base::Result<> WriteUnknown(base::JsonWriter& w, const UnknownFields& unknown) {
  if (!unknown) return {};
  // The stored texts go into the output verbatim, so one bad value would spoil the whole document.
  // All of them are checked before the first is written.
  for (const auto& [key, raw] : *unknown) {
    if (!json::accept(raw)) {
      return std::unexpected(
          base::MakeError("registry: незнакомое поле {} содержит негодный JSON — запись отменена",
                          base::Quote(key)));
    }
  }
  for (const auto& [key, raw] : *unknown) w.FieldRaw(key, raw);
  return {};
}

// Leaving out an empty text loses nothing, since a missing key reads back as an empty string.
void TextIfSet(base::JsonWriter& w, std::string_view key, std::string_view value) {
  if (!value.empty()) w.Field(key, value);
}

void TextList(base::JsonWriter& w, std::string_view key, const std::vector<std::string>& values) {
  if (values.empty()) return;
  w.Key(key).BeginArray();
  for (const std::string& v : values) w.String(v);
  w.EndArray();
}

}  // namespace

base::Result<> WriteEntry(base::JsonWriter& w, const RegistryEntry& e) {
  w.BeginObject();
  // These four, status, source, priority and both stamps are written even when empty. The other
  // fields are left out at their empty, zero or false value, which is also what a fresh
  // RegistryEntry holds, so they read back the same.
  w.Field("code", e.code).Field("symptom", e.symptom).Field("cause", e.cause).Field("fix", e.fix);
  TextIfSet(w, "evidence", e.evidence);
  w.Field("status", e.status).Field("source", e.source).Field("priority", e.priority);
  TextList(w, "labels", e.labels);
  if (e.count != 0) w.Field("count", e.count);
  w.Field("created_at", e.created_at.Format()).Field("updated_at", e.updated_at.Format());
  TextIfSet(w, "id", e.id);
  TextIfSet(w, "kind", e.kind);
  TextIfSet(w, "component", e.component);
  TextIfSet(w, "origin", e.origin);
  TextIfSet(w, "class", e.class_);
  TextIfSet(w, "subclass", e.subclass);
  if (!e.grounds.empty()) {
    w.Key("grounds").BeginObject();
    for (const auto& [field, ground] : e.grounds) {
      // A ground always carries text and at, so one that was read from null comes back as an
      // object with an empty text and the unset stamp 0001-01-01T00:00:00Z.
      w.Key(field).BeginObject().Field("text", ground.text);
      TextIfSet(w, "was", ground.was);
      w.Field("at", ground.at.Format()).EndObject();
    }
    w.EndObject();
  }
  TextIfSet(w, "readability", e.readability);
  TextIfSet(w, "trap", e.trap);
  TextIfSet(w, "outcome_id", e.outcome_id);
  TextList(w, "aliases", e.aliases);
  if (e.must_read) w.Field("must_read", true);
  if (auto r = WriteUnknown(w, e.unknown); !r) return r;
  w.EndObject();
  return {};
}

base::Result<> WriteBacklogItem(base::JsonWriter& w, const BacklogItem& b) {
  w.BeginObject();
  w.Field("id", b.id).Field("title", b.title).Field("src", b.src).Field("why", b.why);
  w.Field("status", b.status).Field("priority", b.priority);
  TextList(w, "labels", b.labels);
  w.Field("created_at", b.created_at.Format()).Field("updated_at", b.updated_at.Format());
  if (auto r = WriteUnknown(w, b.unknown); !r) return r;
  w.EndObject();
  return {};
}

const std::vector<std::string_view>& RegistryKnownKeys() {
  // Built once on the first call, which the language makes thread-safe, and kept until the program
  // ends, so callers may hold the reference.
  static const std::vector<std::string_view> keys(std::begin(kRegistryKeys),
                                                  std::end(kRegistryKeys));
  return keys;
}

const std::vector<std::string_view>& BacklogKnownKeys() {
  static const std::vector<std::string_view> keys(std::begin(kBacklogKeys), std::end(kBacklogKeys));
  return keys;
}

base::Result<RegistryEntry> ReadEntry(const json& v) {
  if (!v.is_object()) return std::unexpected(TypeError("запись", "объект", v));
  RegistryEntry e;
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"code", &e.code},
                            {"symptom", &e.symptom},
                            {"cause", &e.cause},
                            {"fix", &e.fix},
                            {"evidence", &e.evidence},
                            {"status", &e.status},
                            {"source", &e.source},
                            {"priority", &e.priority},
                            {"id", &e.id},
                            {"kind", &e.kind},
                            {"component", &e.component},
                            {"origin", &e.origin},
                            {"class", &e.class_},
                            {"subclass", &e.subclass},
                            {"readability", &e.readability},
                            {"trap", &e.trap},
                            {"outcome_id", &e.outcome_id}}) {
    // The first failure returns at once and e is dropped with it, so the caller gets either a full
    // record or an error.
    if (auto r = Text(v, key, *field); !r) return std::unexpected(r.error());
  }
  if (auto r = Texts(v, "labels", e.labels); !r) return std::unexpected(r.error());
  if (auto r = Texts(v, "aliases", e.aliases); !r) return std::unexpected(r.error());
  if (auto r = Integer(v, "count", e.count); !r) return std::unexpected(r.error());
  if (auto r = Bool(v, "must_read", e.must_read); !r) return std::unexpected(r.error());
  if (auto r = Grounds(v, e.grounds); !r) return std::unexpected(r.error());
  StampField(v, "created_at", e.created_at);
  StampField(v, "updated_at", e.updated_at);
  // Matching is exact, so "Code" is collected here even when "code" was read into its field. A
  // known key with a null value is not collected.
  e.unknown = CollectUnknown(v, kRegistryKeys);
  return e;
}

// Follows the same steps as ReadEntry but with the shorter table, so a key such as "count" is
// unknown for a task and is kept as raw text.
base::Result<BacklogItem> ReadBacklogItem(const json& v) {
  if (!v.is_object()) return std::unexpected(TypeError("задача", "объект", v));
  BacklogItem b;
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"id", &b.id},
                            {"title", &b.title},
                            {"src", &b.src},
                            {"why", &b.why},
                            {"status", &b.status},
                            {"priority", &b.priority}}) {
    if (auto r = Text(v, key, *field); !r) return std::unexpected(r.error());
  }
  if (auto r = Texts(v, "labels", b.labels); !r) return std::unexpected(r.error());
  StampField(v, "created_at", b.created_at);
  StampField(v, "updated_at", b.updated_at);
  b.unknown = CollectUnknown(v, kBacklogKeys);
  return b;
}

base::Result<RegistryEntry> ParseEntry(std::string_view bytes) {
  // The false argument turns parser exceptions off: bad input gives a discarded value, which must
  // be tested before any other use.
  json v = json::parse(bytes, nullptr, false);
  if (v.is_discarded()) return std::unexpected(base::Error("запись: негодный JSON"));
  return ReadEntry(v);
}

base::Result<BacklogItem> ParseBacklogItem(std::string_view bytes) {
  json v = json::parse(bytes, nullptr, false);
  if (v.is_discarded()) return std::unexpected(base::Error("задача: негодный JSON"));
  return ReadBacklogItem(v);
}

namespace {

// One bad record fails the whole file, so a caller never works with a partial list. The inner
// optional separates a file holding null (nullopt) from one holding [] (an empty list).
template <class Record, class ReadOne>
base::Result<std::optional<std::vector<Record>>> ParseFile(std::string_view text,
                                                           ReadOne read_one) {
  // Comes first so that blank content gets its own error id instead of a general syntax error from
  // the parser.
  if (base::TrimSpace(text).empty()) return std::unexpected(base::Error(kErrEmptyFile));
  // Runs on the untrimmed text, so the reported offset is the position in the content as it was
  // passed in.
  if (auto ok = AdmitUTF8(text); !ok) return std::unexpected(ok.error());
  json doc;
  try {
    // Exceptions stay on here, unlike in ParseEntry, so that the parser's own description of the
    // failure reaches the error text.
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(base::Error(e.what()));
  }
  if (doc.is_null()) return std::optional<std::vector<Record>>();
  if (!doc.is_array()) return std::unexpected(base::Error("ожидался массив JSON"));
  std::vector<Record> out;
  out.reserve(doc.size());
  for (const json& v : doc) {
    // A null item becomes a default record, which keeps count and positions: [null,{"code":"c"}]
    // gives two records, the first one empty.
    if (v.is_null()) {
      out.emplace_back();
      continue;
    }
    base::Result<Record> r = read_one(v);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return std::optional<std::vector<Record>>(std::move(out));
}

}  // namespace

base::Result<std::optional<std::vector<RegistryEntry>>> ParseRegistryFile(
    std::string_view content) {
  return ParseFile<RegistryEntry>(content, ReadEntry);
}

base::Result<std::optional<std::vector<BacklogItem>>> ParseBacklogFile(std::string_view content) {
  return ParseFile<BacklogItem>(content, ReadBacklogItem);
}

base::Result<std::string> MarshalEntry(const RegistryEntry& e) {
  base::JsonWriter w;
  // On failure the half-written text is dropped with the local writer, and the caller sees only
  // the error.
  if (auto r = WriteEntry(w, e); !r) return std::unexpected(r.error());
  return w.Take();
}

base::Result<std::string> MarshalBacklogItem(const BacklogItem& b) {
  base::JsonWriter w;
  if (auto r = WriteBacklogItem(w, b); !r) return std::unexpected(r.error());
  return w.Take();
}

// Returns copies with the registry before the backlog; the list is empty when both files are
// readable.
std::vector<StorageFile> StorageState::Unreadable() const {
  std::vector<StorageFile> out;
  if (!registry.Readable()) out.push_back(registry);
  if (!backlog.Readable()) out.push_back(backlog);
  return out;
}

json StorageStateToJSON(const StorageState& s) {
  const auto file = [](const StorageFile& f) {
    // ordered_json keeps insertion order, so the order of these assignments is the order of keys
    // in the report.
    json o = json::object();
    o["file"] = f.file;
    o["state"] = f.state;
    if (!f.reason.empty()) o["reason"] = f.reason;
    if (!f.copy.empty()) o["copy"] = f.copy;
    o["records"] = f.records;
    return o;
  };
  json o = json::object();
  o["registry"] = file(s.registry);
  o["backlog"] = file(s.backlog);
  return o;
}

// Decodes one character per turn and reports the lead byte even when a later byte is at fault: for
// E2 82 alone the result is offset 0 and value 0xE2. Empty text is valid.
std::optional<InvalidByte> FirstInvalidByte(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    // The lead byte gives the length and the first bits of the code point. C0 and C1 could only
    // start overlong forms, F5 and above would exceed U+10FFFF, and 80 to BF are continuation
    // bytes, so all of them end in the last branch. That is why two-byte forms need no overlong
    // test below.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return InvalidByte{i, c};
    }
    // Must come before the loop, which reads up to s[i + len - 1]. With E2 82 at the end, 0 + 3 >
    // 2 stops the read past the text.
    if (i + len > s.size()) return InvalidByte{i, c};
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return InvalidByte{i, c};
      // Each continuation byte adds six bits. For E2 82 AC, cp goes from 0x02 to 0x82 to 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Well-formed bytes can still encode a forbidden value: E0 80 AF gives 0x2F, which is
    // overlong, ED A0 80 gives the surrogate 0xD800, and F4 90 80 80 gives 0x110000, above the
    // limit.
    const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return InvalidByte{i, c};
    i += len;
  }
  return std::nullopt;
}

// The offset in the message counts bytes from zero, not characters, so in Cyrillic text it runs
// ahead of the visible position.
base::Result<> AdmitUTF8(std::string_view bytes) {
  const std::optional<InvalidByte> bad = FirstInvalidByte(bytes);
  if (!bad) return {};
  return std::unexpected(base::Error(
      kErrNotUTF8,
      fmt::format("{}: первый байт вне utf-8 — 0x{:02X} на смещении {} (всего {} байт). Текст, "
                  "перекодированный из cp1251/cp866, доедет до разбора незаметно: разбор подменит "
                  "его на U+FFFD и ошибки не вернёт, а на диск уедет уже подмена. Перекодируйте "
                  "тело в utf-8 и повторите",
                  kErrNotUTF8.text, bad->value, bad->offset, bytes.size())));
}

}  // namespace quorel::findings
