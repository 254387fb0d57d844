/*
 * Moves delivery settings between installations as a text code and reports on the channel they
 * configure. Export turns the resolved settings into JSON in base64; import goes the other way
 * through decoding, parsing and normalizing, and only then touches the disk. An import backs up
 * the old file, writes the new one, calls the reload hook, and then reads the status afresh and
 * probes the collector. Results are JSON objects in which the token appears only as a fingerprint,
 * except inside the transfer code itself, which has to carry it.
 */
#include "internal/diag/admin.h"

#include <mutex>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "internal/base/base64.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/diag/client_id.h"
#include "internal/diag/post.h"

namespace quorel::diag {
namespace {

constexpr std::string_view kNotACode = "код не распознан: это не код переноса настроек диагностики";

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Makes one attempt under one reading of the text. The text is rewritten into the standard padded
// alphabet first, so a single decoder serves all four variants, and nullopt means only that this
// variant does not fit.
std::optional<std::string> TryBase64(std::string text, bool url_safe, bool padded) {
  if (url_safe) {
    for (char& c : text) {
      if (c == '-')
        c = '+';
      else if (c == '_')
        c = '/';
      else if (c == '+' || c == '/')
        return std::nullopt;
    }
  }
  if (!padded) {
    // Padding already present belongs to the padded variants. Otherwise the length is filled up to
    // a multiple of four: "QUI" becomes "QUI=".
    if (text.find('=') != std::string::npos) return std::nullopt;
    while (text.size() % 4 != 0) text.push_back('=');
  }
  base::Result<std::string> out = base::DecodeBase64(text);
  if (!out) return std::nullopt;
  return *out;
}

}  // namespace

// Base64 is an encoding, not encryption: whoever holds the code can read the token in it.
// DiagConfigExport therefore logs the fingerprint and not the code.
std::string EncodeDiagConfigCode(const FileConfig& c) {
  return base::EncodeBase64(MarshalFileConfig(c));
}

// Whitespace goes first, wherever it stands, because TryBase64 works out missing padding from the
// length and a wrapped line would upset that count.
base::Result<std::string> DecodeDiagCodeBase64(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r' && c != ' ') clean.push_back(c);
  }
  // The first variant that decodes wins, with the standard padded form tried first. Text without
  // special characters whose length is a multiple of four reads the same in every variant, so the
  // order matters only for the rest.
  for (auto [url_safe, padded] :
       {std::pair{false, true}, {false, false}, {true, true}, {true, false}}) {
    if (std::optional<std::string> out = TryBase64(clean, url_safe, padded)) return *out;
  }
  return base::Fail("{}", kNotACode);
}

// Works on its own copy and returns the cleaned settings. A bad url or token refuses the whole
// code, while an overlong profile or an out-of-range cooldown is brought within limits and
// accepted.
base::Result<FileConfig> NormalizeDiagFileConfig(FileConfig c) {
  c.url = std::string(base::TrimSpace(c.url));
  c.token = std::string(base::TrimSpace(c.token));
  c.profile = std::string(base::TrimSpace(c.profile));
  if (c.url.empty()) return base::Fail("в коде нет url коллектора — доставку включать нечем");
  // A line break or other control character would go into every request's
  // headers, and every post would fail.
  for (const auto& [field, value] :
       {std::pair<std::string_view, const std::string&>{"ключ (token)", c.token},
        {"url коллектора", c.url}}) {
    for (const char ch : value) {
      // The cast matters where char is signed: a UTF-8 byte such as 0xD0 would be -48, fall below
      // 0x20 and be taken for a control character. Whitespace at the ends is already trimmed, so
      // this concerns characters inside the value.
      const auto byte = static_cast<unsigned char>(ch);
      if (byte < 0x20 || byte == 0x7f) {
        return base::Fail(
            "{} содержит управляющий символ U+{:04X} (перевод строки, табуляция и подобные "
            "недопустимы) — код не принят; скопируйте код переноса заново",
            field, byte);
      }
    }
  }
  if (c.url.size() > kCodeURLMaxLen) {
    return base::Fail("url коллектора длиннее {} знаков", kCodeURLMaxLen);
  }
  const std::string scheme = DiagURLScheme(c.url);
  // Plain http carries the key in clear: only to this machine.
  if ((scheme != "https" && !(scheme == "http" && LoopbackHost(c.url))) ||
      DiagURLHost(c.url).empty() || SanitizeDiagURL(c.url).empty()) {
    return base::Fail("url коллектора должен начинаться с https:// (или http://)");
  }
  if (c.profile.size() > kCodeProfileMaxLen) c.profile.resize(kCodeProfileMaxLen);
  // Minutes, from none to one day: -5 becomes 0 and 2000 becomes 1440.
  c.cooldown_min = std::clamp<int64_t>(c.cooldown_min, 0, 1440);
  return c;
}

// Accepts pasted text in stages: trim, limit the size, drop a byte-order mark, decode if it is not
// plain JSON, parse, normalize. Nothing is stored here, so a failure at any stage has no side
// effects.
base::Result<FileConfig> ParseDiagConfigCode(std::string_view code) {
  std::string_view text = base::TrimSpace(code);
  if (text.empty()) return base::Fail("{}", kNotACode);
  // Checked before decoding, so the limit bounds the work done on a pasted text and counts its
  // bytes as given, inner line breaks included.
  if (text.size() > kCodeMaxLen) {
    return base::Fail("код длиннее {} байт — это не конфиг диагностики", kCodeMaxLen);
  }
  if (text.starts_with("\xEF\xBB\xBF")) text = base::TrimSpace(text.substr(3));
  std::string bytes;
  // An opening brace is in neither base64 alphabet, so it is enough to tell plain JSON from an
  // encoded code.
  if (text.starts_with("{")) {
    bytes = std::string(text);
  } else if (text.empty()) {
    // Reached when the text was nothing but a byte-order mark. The empty input then fails in the
    // JSON parser below and is reported as unreadable settings.
    bytes.clear();
  } else {
    QUOREL_ASSIGN_OR_RETURN(bytes, DecodeDiagCodeBase64(text));
  }
  // One JSON value; what follows it is ignored.
  base::Result<FileConfig> parsed = [&]() -> base::Result<FileConfig> {
    // Extraction from a stream stops after one value, whereas parsing the string directly would
    // reject trailing text. Dumping the value again hands ParseFileConfig that value alone.
    try {
      std::istringstream in(bytes);
      nlohmann::json j;
      in >> j;
      return ParseFileConfig(j.dump());
    } catch (const nlohmann::json::exception& e) {
      return base::Fail("{}", e.what());
    }
  }();
  if (!parsed) {
    return base::Fail("код распознан, но не читается как настройки: {}", parsed.error().What());
  }
  return NormalizeDiagFileConfig(std::move(*parsed));
}

// Returns only the names of the fields, so the list can be logged and shown without revealing a
// token. The url is compared without surrounding whitespace; the other fields must match exactly.
std::vector<std::string> DiagConfigChanges(const FileConfig& before, const FileConfig& after) {
  std::vector<std::string> out;
  if (base::TrimSpace(before.url) != base::TrimSpace(after.url)) out.push_back("url");
  if (before.token != after.token) out.push_back("token");
  if (before.profile != after.profile) out.push_back("profile");
  if (before.cooldown_min != after.cooldown_min) out.push_back("cooldown");
  return out;
}

nlohmann::json DiagConfigStatus(const SettingsPlace& place,
                                const std::filesystem::path& state_dir) {
  const Resolved r = ResolveDiagConfig(place);
  const char* env_url = std::getenv("QUOREL_DIAG_URL");
  nlohmann::json out = {
      {"delivery_enabled", r.ok},
      {"source", r.source},
      {"env_override", env_url != nullptr && env_url[0] != '\0'},
      {"url", SanitizeDiagURL(r.config.url)},
      {"url_host", DiagURLHost(r.config.url)},
      {"profile", r.config.profile},
      {"cooldown_min",
       r.ok ? std::chrono::duration_cast<std::chrono::minutes>(r.config.cooldown).count() : 0},
      {"token_fingerprint", TokenFingerprint(r.config.token)},
      {"has_token", !r.config.token.empty()},
  };
  // The path is reported only when the file in use yielded a config, so the key may be absent even
  // though a file was found.
  if (std::optional<FileInUse> f = DiagConfigFileInUse(place); f && f->config) {
    out["config_path"] = f->path.string();
  }
  if (std::filesystem::path w = DiagConfigWriteTarget(place, false); !w.empty()) {
    out["write_path"] = w.string();
  }
  if (std::optional<std::string> id = PeekClientID(state_dir)) out["client_id"] = *id;
  return out;
}

// Exports the settings in force, whatever their source, rather than the contents of a particular
// file. The cooldown travels in whole minutes, with any remainder dropped.
base::Result<nlohmann::json> DiagConfigExport(const SettingsPlace& place) {
  const Resolved r = ResolveDiagConfig(place);
  if (!r.ok) return base::Fail("доставка отчётов не настроена — переносить нечего");
  const std::string code = EncodeDiagConfigCode(
      {.url = r.config.url,
       .token = r.config.token,
       .profile = r.config.profile,
       .cooldown_min =
           std::chrono::duration_cast<std::chrono::minutes>(r.config.cooldown).count()});
  if (code.empty()) return base::Fail("не удалось собрать код переноса");
  const std::string fp = TokenFingerprint(r.config.token);
  base::Log("diag-config", "выдан код переноса (источник {}, токен {}...)", r.source, fp);
  return nlohmann::json{{"code", code},
                        {"source", r.source},
                        {"url_host", DiagURLHost(r.config.url)},
                        {"profile", r.config.profile},
                        {"token_fingerprint", fp}};
}

// Turns the outcome of a post into a "kind" and an "ok" flag. An error without an HttpStatus
// payload counts as a network failure; one with a payload is sorted by its code.
nlohmann::json ClassifyDiagProbe(const base::Result<>& posted, std::string_view endpoint) {
  if (posted) {
    return {{"ok", true}, {"kind", "ok"}, {"reason", "коллектор принял проверочное сообщение"}};
  }
  const HttpStatus* st = posted.error().Payload<HttpStatus>();
  if (st == nullptr) {
    // The cause in the words a problem report uses for the same failure (a
    // certificate is not "no connection"), the system's text as the detail.
    const PostProblem problem = DescribePostError(posted.error());
    nlohmann::json out = {{"ok", false},
                          {"kind", "network"},
                          {"reason", RedactEndpointText(posted.error().What(), endpoint)}};
    // "cause" and "detail" come as a pair: without a detail text neither is added, and "reason"
    // has to stand alone.
    if (!problem.detail.empty()) {
      out["cause"] = problem.reason;
      out["detail"] = RedactEndpointText(problem.detail, endpoint);
    }
    return out;
  }
  const int code = st->code;
  if (code == 401 || code == 403) {
    return {{"ok", false},
            {"kind", "unauthorized"},
            {"status", code},
            {"reason", fmt::format("коллектор не принял ключ доступа (HTTP {})", code)}};
  }
  // Counts as success: the collector was reached and answered, and only the rate limit held the
  // message back.
  if (code == 429) {
    return {{"ok", true},
            {"kind", "throttled"},
            {"status", 429},
            {"reason", "коллектор принял запрос и отложил по лимиту повторов (HTTP 429)"}};
  }
  if (code == 400) {
    return {{"ok", false},
            {"kind", "rejected"},
            {"status", 400},
            {"reason", "коллектор отклонил проверочное сообщение (HTTP 400)"}};
  }
  // Whatever the branches above did not name, such as 404 or 503, is reported with its number.
  return {{"ok", false},
          {"kind", "http_error"},
          {"status", code},
          {"reason", fmt::format("коллектор ответил HTTP {}", code)}};
}

// Sends a real message through the settings in force and returns the classified answer with
// details of the channel. The two early returns carry only "ok", "kind" and "reason", so readers
// of the result must not count on the url or fingerprint keys.
nlohmann::json DiagProbe(const SettingsPlace& place, const std::filesystem::path& state_dir) {
  const Resolved r = ResolveDiagConfig(place);
  if (!r.ok) {
    return {{"ok", false},
            {"kind", "no_url"},
            {"reason", "адрес коллектора не задан — отправлять некуда"}};
  }
  base::Result<std::string> id = ClientID(state_dir);
  if (!id) {
    return {{"ok", false},
            {"kind", "no_client_id"},
            {"reason", "нет client_id установки: " + id.error().What()}};
  }
  base::JsonWriter w;
  w.BeginObject().Field("v", 1).Field("kind", "diag-error").Field("client_id", *id);
  if (!r.config.profile.empty()) w.Field("profile", r.config.profile);
  w.Field("app_version", buildinfo::String())
      .Field("platform", "linux")
      .Field("code", "delivery-probe")
      .Field("symptom", "проверка канала доставки диагностики (настройки → Диагностика)")
      .Field("cause", "")
      .Field("fix", "")
      .Field("source", "diag-auto")
      .Field("count", 1)
      .Field("ts", NowMs());
  w.Key("snapshot").BeginObject().Field("version", "").EndObject();
  w.EndObject();
  // The token is handed over beside the body and is not part of it. The url is passed a second
  // time so that ClassifyDiagProbe can redact it from error texts.
  nlohmann::json out = ClassifyDiagProbe(
      PostDiag(r.config.url, r.config.token, w.Take(), kProbeTimeout), r.config.url);
  out["source"] = r.source;
  out["url"] = SanitizeDiagURL(r.config.url);
  out["url_host"] = DiagURLHost(r.config.url);
  out["token_fingerprint"] = TokenFingerprint(r.config.token);
  out["ts"] = NowMs();
  return out;
}

// Steps run in an order that keeps the old settings recoverable: parse the code, read the old
// file, write the backup, replace the file, reload, report. An error return from any step before
// the replacement leaves the current settings file as it was.
base::Result<nlohmann::json> DiagConfigImport(const SettingsPlace& place,
                                              const std::filesystem::path& state_dir,
                                              std::string_view code,
                                              const std::function<void()>& reload) {
  static std::mutex import_mu;
  // Held to the end, through `reload` and the probe, so two imports cannot mix their backups. The
  // mutex is not recursive: `reload` must not call this function again.
  std::lock_guard lock(import_mu);
  QUOREL_ASSIGN_OR_RETURN(FileConfig next, ParseDiagConfigCode(code));
  const std::string bytes = MarshalFileConfig(next, "  ");
  const std::filesystem::path target = DiagConfigWriteTarget(place, true);
  if (target.empty()) return base::Fail("нет каталога для записи настроек");

  // Beneath its folder: a link at the name (or at the backup's) is neither
  // read nor written through.
  const base::FileBeneath file = base::InStateFolder(target);
  const base::FileBeneath backup = base::InStateFolder(target.string() + ".bak");

  // The file being replaced is kept as ".bak".
  std::optional<nlohmann::json> replaced;
  if (base::Exists(file)) {
    base::Result<std::string> old = base::ReadFile(file, 1 << 20);
    // An old file that cannot be read stops the import, since replacing it would lose contents
    // that have no copy.
    if (!old) {
      return base::Fail("не удалось прочитать прежние настройки ({}): {}", target.string(),
                        old.error().What());
    }
    FileConfig before;
    bool unreadable = false;
    if (base::Result<FileConfig> p = ParseFileConfig(*old)) {
      before = *p;
    } else {
      // Contents that do not parse are no obstacle: they are still backed up, `before` keeps its
      // defaults for the comparison, and the report says so.
      unreadable = true;
    }
    const std::filesystem::path bak = target.string() + ".bak";
    // The bytes are copied as read, not marshalled again, so even a broken file is kept exactly.
    // Mode 0600 limits it to the owner because it may hold a token. There is one backup name, so
    // the next import overwrites this copy.
    if (base::Result<> b = base::WriteFileAtomic(backup, *old, 0600); !b) {
      return base::Fail("не удалось сохранить копию прежних настроек ({}): {}", bak.string(),
                        b.error().What());
    }
    nlohmann::json rep;
    rep["backup_path"] = bak.string();
    if (unreadable) rep["previous_unreadable"] = true;
    rep["url_host_before"] = DiagURLHost(before.url);
    rep["url_host_after"] = DiagURLHost(next.url);
    rep["token_fingerprint_before"] = TokenFingerprint(before.token);
    rep["token_fingerprint_after"] = TokenFingerprint(next.token);
    if (!before.profile.empty()) rep["profile_before"] = before.profile;
    if (!next.profile.empty()) rep["profile_after"] = next.profile;
    rep["changed"] = DiagConfigChanges(before, next);
    replaced = std::move(rep);
  }
  if (base::Result<> w = base::WriteFileAtomic(file, bytes, 0600); !w) {
    return base::Fail("не удалось записать настройки: {}", w.error().What());
  }
  // Calling an empty std::function would throw, so the hook is optional. It runs before the status
  // and the probe are gathered.
  if (reload) reload();

  // Resolved anew instead of built from `next`, so the answer describes what is in force after the
  // write, which may differ from what was imported.
  nlohmann::json out = DiagConfigStatus(place, state_dir);
  out["saved"] = true;
  out["saved_path"] = target.string();
  if (replaced) {
    out["replaced"] = *replaced;
    base::Log("diag-config",
              "импорт: прежние настройки ({} → {}, ключ {} → {}) сохранены в {}, изменено: {}",
              (*replaced)["url_host_before"].get<std::string>(),
              (*replaced)["url_host_after"].get<std::string>(),
              (*replaced)["token_fingerprint_before"].get<std::string>(),
              (*replaced)["token_fingerprint_after"].get<std::string>(),
              (*replaced)["backup_path"].get<std::string>(), (*replaced)["changed"].dump());
  }
  std::optional<FileInUse> in_use = DiagConfigFileInUse(place);
  // Compares the spelling of the paths only: "a/./b" equals "a/b" and ASCII case is ignored, but
  // links are not followed.
  auto same = [](const std::filesystem::path& a, const std::filesystem::path& b) {
    return base::EqualFoldAscii(a.lexically_normal().string(), b.lexically_normal().string());
  };
  // With no usable file in use there is nothing to shadow the target, so the probe goes ahead as
  // well.
  if (!in_use || !in_use->config || same(in_use->path, target)) {
    out["probe"] = DiagProbe(place, state_dir);
  } else {
    // Nothing is posted here, because a probe would test the other file's settings. The status
    // value of "delivery_enabled" is overwritten too.
    out["shadowed_by"] = in_use->path.string();
    out["delivery_enabled"] = false;
    out["probe"] = {
        {"ok", false},
        {"kind", "shadowed"},
        {"reason", "настройки записаны, но действует другой файл: " + in_use->path.string()}};
    base::Log("diag-config", "импорт: файл {} перекрыт файлом {}", target.string(),
              in_use->path.string());
  }
  return out;
}

}  // namespace quorel::diag
