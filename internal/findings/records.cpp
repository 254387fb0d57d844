#include "internal/findings/records.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/findings/errors.h"

namespace quorel::findings {

base::Error BadValue(const base::ErrorId& id, std::string_view got) {
  return base::Error(id, fmt::format("{} (прислано {})", id.text, base::Quote(got)));
}

base::Error BadStatusError(std::string_view got) { return BadValue(kErrUnknownStatus, got); }

std::string_view SourceToken(std::string_view source) {
  const size_t bar = source.find(" | ");
  if (bar != std::string_view::npos) source = source.substr(0, bar);
  return base::TrimSpace(source);
}

namespace {

constexpr std::string_view kRegistryKeys[] = {
    "code",    "symptom",     "cause",     "fix",        "evidence",   "status",
    "source",  "priority",    "labels",    "count",      "created_at", "updated_at",
    "id",      "kind",        "component", "origin",     "class",      "subclass",
    "grounds", "readability", "trap",      "outcome_id", "aliases",    "must_read"};
constexpr std::string_view kBacklogKeys[] = {
    "id", "title", "src", "why", "status", "priority", "labels", "created_at", "updated_at"};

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
  std::vector<std::string> list;
  list.reserve(it->size());
  for (const json& v : *it) {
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
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<int64_t>();
    return {};
  }
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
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

Stamp StampOf(const json& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return Stamp::Parse(base::TrimSpace(v.get_ref<const std::string&>()));
  if (v.is_structured()) return {};
  return Stamp::Parse(v.dump());
}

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

template <size_t N>
UnknownFields CollectUnknown(const json& obj, const std::string_view (&known)[N]) {
  UnknownFields out;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (std::find(std::begin(known), std::end(known), it.key()) != std::end(known)) continue;
    if (!out) out.emplace();
    (*out)[it.key()] = it->dump();
  }
  return out;
}

// Appends the unknown keys after the known ones, in byte order.
base::Result<> AppendUnknown(json& obj, const UnknownFields& unknown) {
  if (!unknown) return {};
  for (const auto& [key, raw] : *unknown) {
    json value = json::parse(raw, nullptr, false);
    if (value.is_discarded()) {
      return std::unexpected(
          base::MakeError("registry: незнакомое поле {} содержит негодный JSON — запись отменена",
                          base::Quote(key)));
    }
    obj[key] = std::move(value);
  }
  return {};
}

json StringList(const std::vector<std::string>& v) {
  json a = json::array();
  for (const std::string& s : v) a.push_back(s);
  return a;
}

void AppendEscaped(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::optional<InvalidByte> bad = FirstInvalidByte(s.substr(i, 4));
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (c < 0xC2 || (bad && bad->offset < len) || i + len > s.size()) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    const std::string_view ch = s.substr(i, len);
    if (ch == "\u2028") {
      out += "\\u2028";
    } else if (ch == "\u2029") {
      out += "\\u2029";
    } else {
      out += ch;
    }
    i += len;
  }
  out += '"';
}

void Write(std::string& out, const json& v, int indent, int depth) {
  const auto newline = [&](int d) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<size_t>(indent * d), ' ');
  };
  switch (v.type()) {
    case json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        AppendEscaped(out, it.key());
        out += indent < 0 ? ":" : ": ";
        Write(out, *it, indent, depth + 1);
      }
      newline(depth);
      out += '}';
      return;
    }
    case json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const json& e : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        Write(out, e, indent, depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    }
    case json::value_t::string:
      AppendEscaped(out, v.get_ref<const std::string&>());
      return;
    default:
      out += v.dump();
  }
}

// Writes one object's members straight into text, in the layout Write gives.
class ObjectWriter {
 public:
  ObjectWriter(std::string& out, int indent, int depth)
      : out_(out), indent_(indent), depth_(depth) {
    out_ += '{';
  }
  void Key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    Newline(depth_ + 1);
    AppendEscaped(out_, key);
    out_ += indent_ < 0 ? ":" : ": ";
  }
  void Text(std::string_view key, std::string_view value) {
    Key(key);
    AppendEscaped(out_, value);
  }
  void TextIfSet(std::string_view key, std::string_view value) {
    if (!value.empty()) Text(key, value);
  }
  void Texts(std::string_view key, const std::vector<std::string>& values) {
    if (values.empty()) return;
    Key(key);
    out_ += '[';
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out_ += ',';
      Newline(depth_ + 2);
      AppendEscaped(out_, values[i]);
    }
    Newline(depth_ + 1);
    out_ += ']';
  }
  void Number(std::string_view key, int64_t v) {
    Key(key);
    out_ += std::to_string(v);
  }
  base::Result<> Unknown(const UnknownFields& unknown) {
    if (!unknown) return {};
    for (const auto& [key, raw] : *unknown) {
      const json value = json::parse(raw, nullptr, false);
      if (value.is_discarded()) {
        return std::unexpected(
            base::MakeError("registry: незнакомое поле {} содержит негодный JSON — запись отменена",
                            base::Quote(key)));
      }
      Key(key);
      Write(out_, value, indent_, depth_ + 1);
    }
    return {};
  }
  void Close() {
    if (!first_) Newline(depth_);
    out_ += '}';
  }
  int depth() const { return depth_; }

 private:
  void Newline(int d) {
    if (indent_ < 0) return;
    out_ += '\n';
    out_.append(static_cast<size_t>(indent_ * d), ' ');
  }
  std::string& out_;
  const int indent_;
  const int depth_;
  bool first_ = true;
};

}  // namespace

base::Result<> AppendEntryText(std::string& out, const RegistryEntry& e, int indent, int depth) {
  ObjectWriter w(out, indent, depth);
  w.Text("code", e.code);
  w.Text("symptom", e.symptom);
  w.Text("cause", e.cause);
  w.Text("fix", e.fix);
  w.TextIfSet("evidence", e.evidence);
  w.Text("status", e.status);
  w.Text("source", e.source);
  w.Text("priority", e.priority);
  w.Texts("labels", e.labels);
  if (e.count != 0) w.Number("count", e.count);
  w.Text("created_at", e.created_at.Format());
  w.Text("updated_at", e.updated_at.Format());
  w.TextIfSet("id", e.id);
  w.TextIfSet("kind", e.kind);
  w.TextIfSet("component", e.component);
  w.TextIfSet("origin", e.origin);
  w.TextIfSet("class", e.class_);
  w.TextIfSet("subclass", e.subclass);
  if (!e.grounds.empty()) {
    w.Key("grounds");
    ObjectWriter g(out, indent, depth + 1);
    for (const auto& [field, ground] : e.grounds) {
      g.Key(field);
      ObjectWriter one(out, indent, depth + 2);
      one.Text("text", ground.text);
      one.TextIfSet("was", ground.was);
      one.Text("at", ground.at.Format());
      one.Close();
    }
    g.Close();
  }
  w.TextIfSet("readability", e.readability);
  w.TextIfSet("trap", e.trap);
  w.TextIfSet("outcome_id", e.outcome_id);
  w.Texts("aliases", e.aliases);
  if (e.must_read) {
    w.Key("must_read");
    out += "true";
  }
  if (auto r = w.Unknown(e.unknown); !r) return r;
  w.Close();
  return {};
}

base::Result<> AppendBacklogText(std::string& out, const BacklogItem& b, int indent, int depth) {
  ObjectWriter w(out, indent, depth);
  w.Text("id", b.id);
  w.Text("title", b.title);
  w.Text("src", b.src);
  w.Text("why", b.why);
  w.Text("status", b.status);
  w.Text("priority", b.priority);
  w.Texts("labels", b.labels);
  w.Text("created_at", b.created_at.Format());
  w.Text("updated_at", b.updated_at.Format());
  if (auto r = w.Unknown(b.unknown); !r) return r;
  w.Close();
  return {};
}

namespace {}  // namespace

const std::vector<std::string_view>& RegistryKnownKeys() {
  static const std::vector<std::string_view> keys(std::begin(kRegistryKeys),
                                                  std::end(kRegistryKeys));
  return keys;
}

const std::vector<std::string_view>& BacklogKnownKeys() {
  static const std::vector<std::string_view> keys(std::begin(kBacklogKeys), std::end(kBacklogKeys));
  return keys;
}

std::string WriteJSONText(const json& value, int indent) {
  std::string out;
  Write(out, value, indent, 0);
  return out;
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
    if (auto r = Text(v, key, *field); !r) return std::unexpected(r.error());
  }
  if (auto r = Texts(v, "labels", e.labels); !r) return std::unexpected(r.error());
  if (auto r = Texts(v, "aliases", e.aliases); !r) return std::unexpected(r.error());
  if (auto r = Integer(v, "count", e.count); !r) return std::unexpected(r.error());
  if (auto r = Bool(v, "must_read", e.must_read); !r) return std::unexpected(r.error());
  if (auto r = Grounds(v, e.grounds); !r) return std::unexpected(r.error());
  StampField(v, "created_at", e.created_at);
  StampField(v, "updated_at", e.updated_at);
  e.unknown = CollectUnknown(v, kRegistryKeys);
  return e;
}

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

template <class Record, class ReadOne>
base::Result<std::optional<std::vector<Record>>> ParseFile(std::string_view text,
                                                           ReadOne read_one) {
  if (base::TrimSpace(text).empty()) return std::unexpected(base::Error(kErrEmptyFile));
  if (auto ok = AdmitUTF8(text); !ok) return std::unexpected(ok.error());
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(base::Error(e.what()));
  }
  if (doc.is_null()) return std::optional<std::vector<Record>>();
  if (!doc.is_array()) return std::unexpected(base::Error("ожидался массив JSON"));
  std::vector<Record> out;
  out.reserve(doc.size());
  for (const json& v : doc) {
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

base::Result<json> EntryToJSON(const RegistryEntry& e) {
  json o = json::object();
  o["code"] = e.code;
  o["symptom"] = e.symptom;
  o["cause"] = e.cause;
  o["fix"] = e.fix;
  if (!e.evidence.empty()) o["evidence"] = e.evidence;
  o["status"] = e.status;
  o["source"] = e.source;
  o["priority"] = e.priority;
  if (!e.labels.empty()) o["labels"] = StringList(e.labels);
  if (e.count != 0) o["count"] = e.count;
  o["created_at"] = e.created_at.Format();
  o["updated_at"] = e.updated_at.Format();
  const auto opt = [&](const char* key, const std::string& value) {
    if (!value.empty()) o[key] = value;
  };
  opt("id", e.id);
  opt("kind", e.kind);
  opt("component", e.component);
  opt("origin", e.origin);
  opt("class", e.class_);
  opt("subclass", e.subclass);
  if (!e.grounds.empty()) {
    json g = json::object();
    for (const auto& [field, ground] : e.grounds) {
      json one = json::object();
      one["text"] = ground.text;
      if (!ground.was.empty()) one["was"] = ground.was;
      one["at"] = ground.at.Format();
      g[field] = std::move(one);
    }
    o["grounds"] = std::move(g);
  }
  opt("readability", e.readability);
  opt("trap", e.trap);
  opt("outcome_id", e.outcome_id);
  if (!e.aliases.empty()) o["aliases"] = StringList(e.aliases);
  if (e.must_read) o["must_read"] = true;
  if (auto r = AppendUnknown(o, e.unknown); !r) return std::unexpected(r.error());
  return o;
}

base::Result<json> BacklogToJSON(const BacklogItem& b) {
  json o = json::object();
  o["id"] = b.id;
  o["title"] = b.title;
  o["src"] = b.src;
  o["why"] = b.why;
  o["status"] = b.status;
  o["priority"] = b.priority;
  if (!b.labels.empty()) o["labels"] = StringList(b.labels);
  o["created_at"] = b.created_at.Format();
  o["updated_at"] = b.updated_at.Format();
  if (auto r = AppendUnknown(o, b.unknown); !r) return std::unexpected(r.error());
  return o;
}

base::Result<std::string> MarshalEntry(const RegistryEntry& e) {
  std::string out;
  if (auto r = AppendEntryText(out, e, -1, 0); !r) return std::unexpected(r.error());
  return out;
}

base::Result<std::string> MarshalBacklogItem(const BacklogItem& b) {
  std::string out;
  if (auto r = AppendBacklogText(out, b, -1, 0); !r) return std::unexpected(r.error());
  return out;
}

std::vector<StorageFile> StorageState::Unreadable() const {
  std::vector<StorageFile> out;
  if (!registry.Readable()) out.push_back(registry);
  if (!backlog.Readable()) out.push_back(backlog);
  return out;
}

json StorageStateToJSON(const StorageState& s) {
  const auto file = [](const StorageFile& f) {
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
    if (i + len > s.size()) return InvalidByte{i, c};
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return InvalidByte{i, c};
      cp = (cp << 6) | (cc & 0x3F);
    }
    const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return InvalidByte{i, c};
    i += len;
  }
  return std::nullopt;
}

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
