/*
 * Fetches and checks a release manifest, downloads the program file and puts it in the old one's
 * place. Both transfers pass the same address check and share one libcurl setup, so redirects and
 * cancellation behave alike. A download is written under a .part name and takes its destination
 * name once complete; replacement then gives it the program's name and keeps the previous file as
 * .old. The caller must verify the checksum between those two steps, because neither of them does.
 */
#include "desktop/update/updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/base/unique_fd.h"

namespace quorel::desktop {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kBuiltInManifest = "https://updates.quorel.app/desktop/latest.json";
constexpr size_t kManifestLimit = 1 << 20;

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

bool LoopbackHost(std::string_view host) {
  // libcurl returns an IPv6 host with its brackets, hence both spellings of ::1.
  return host == "127.0.0.1" || host == "[::1]" || host == "::1" ||
         base::EqualFoldAscii(host, "localhost");
}

// A nonzero return makes libcurl abort the transfer. It calls this regularly even when no data
// arrives, so a stalled transfer can be cancelled too; that works only while CURLOPT_NOPROGRESS is
// 0.
int CurlProgressAbort(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* ctx = static_cast<const base::Context*>(p);
  return ctx->Done() ? 1 : 0;
}

// What every transfer of the updater shares: the address, who asks, how long
// it may take, redirects only to HTTPS, the error text and cancellation by `ctx`
// (which must outlive the transfer). libcurl copies the strings.
void SetupTransfer(CURL* c, const base::Context& ctx, const std::string& url,
                   const std::string& agent, long timeout_ms, char* err) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Plain http serves the first address alone, where CheckUpdateAddress has already limited it to
  // loopback hosts.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Release files often sit behind a redirect; every hop must be HTTPS.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &CurlProgressAbort);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
}

// The text of a failed transfer.
base::Error CurlError(CURLcode rc, const char* buf) {
  // Callers zero the buffer first, so an empty one means libcurl wrote no detail and the general
  // text for the code is used.
  return base::Error(buf != nullptr && buf[0] != '\0' ? std::string(buf)
                                                      : std::string(curl_easy_strerror(rc)));
}

std::string ToLowerHex(std::string_view s) { return base::ToLowerAscii(s); }

}  // namespace

std::string BuildPlatform() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-other";
#endif
}

std::string ManifestURL() {
  // A non-empty variable overrides the built-in address; FetchManifest still applies
  // CheckUpdateAddress to the result.
  const char* env = std::getenv("QUOREL_UPDATE_URL");
  if (env != nullptr && env[0] != '\0') return env;
  return std::string(kBuiltInManifest);
}

base::Result<> CheckUpdateAddress(std::string_view url) {
  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return base::Fail("адрес обновления не разобран: {}", base::Quote(url));
  }
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  std::string s = scheme != nullptr ? scheme : "";
  std::string h = host != nullptr ? host : "";
  curl_free(scheme);
  curl_free(host);
  s = base::ToLowerAscii(s);
  if (s == "https") return base::Ok();
  if (s == "http" && LoopbackHost(h)) return base::Ok();
  return base::Fail("обновление берётся только по https: {}", base::Quote(url));
}

base::Result<UpdateManifest> ParseUpdateManifest(std::string_view body, std::string_view platform) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    return base::Fail("манифест версии не читается как JSON ({})", e.what());
  }
  if (!j.is_object()) return base::Fail("манифест версии: не объект JSON");
  UpdateManifest m;
  struct Key {
    std::string_view name;
    std::string* out;
  };
  const Key keys[] = {{"version", &m.version},
                      {"url", &m.url},
                      {"sha256", &m.sha256},
                      {"notes", &m.notes},
                      {"platform", &m.platform}};
  for (const Key& k : keys) {
    const nlohmann::json* v = nullptr;
    // The exact key wins; otherwise the first key that differs only in case is taken, so "SHA256"
    // fills sha256 when there is no "sha256".
    if (auto exact = j.find(std::string(k.name)); exact != j.end()) v = &*exact;
    for (auto it = j.begin(); v == nullptr && it != j.end(); ++it) {
      if (base::EqualFoldAscii(it.key(), k.name)) v = &*it;
    }
    // null counts as absent. Notes may stay empty, but an empty version, url or sha256 is refused
    // below, and an empty platform does not match a build's platform name.
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return base::Fail("манифест версии: {} не строка", k.name);
    *k.out = v->get<std::string>();
  }
  if (m.version.empty() || m.url.empty() || m.sha256.empty()) {
    return base::Fail("манифест версии: неполный (version/url/sha256)");
  }
  // Only a release built for this platform may replace this program.
  if (m.platform != platform) {
    return base::Fail("манифест версии: выпуск для {}, а сборка — {}", base::Quote(m.platform),
                      base::Quote(platform));
  }
  return m;
}

base::Result<UpdateManifest> FetchManifest(const base::Context& ctx, std::string_view url,
                                           std::string_view version_text,
                                           std::string_view platform) {
  QUOREL_RETURN_IF_ERROR(CheckUpdateAddress(url));
  std::unique_ptr<CURL, CurlFree> c(curl_easy_init());
  if (!c) return base::Fail("манифест версии: curl не поднят");
  struct Body {
    std::string text;
    bool over = false;  // more came than a manifest may hold
  } body;
  std::string agent = fmt::format("quorel-updater/{}", version_text);
  std::string target(url);
  char err[CURL_ERROR_SIZE] = {0};
  auto write = +[](char* p, size_t size, size_t n, void* ud) -> size_t {
    auto* out = static_cast<Body*>(ud);
    size_t len = size * n;
    // The text stops growing at 1,048,576 bytes. With 1,048,570 stored and 16 arriving, room is 6:
    // six bytes are appended, over becomes true and 16 is still returned, because a smaller count
    // would make libcurl fail with a write error and hide the size message.
    size_t room = kManifestLimit > out->text.size() ? kManifestLimit - out->text.size() : 0;
    out->text.append(p, std::min(len, room));
    out->over = out->over || len > room;
    return len;  // the rest is read and dropped
  };
  SetupTransfer(c.get(), ctx, target, agent, 10'000L, err);
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(c.get());
  if (rc != CURLE_OK) return std::unexpected(CurlError(rc, err));
  long status = 0;
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return base::Fail("манифест версии: HTTP {}", status);
  // Said as such, not as the JSON error a cut text would give.
  if (body.over) {
    return base::Fail(
        "манифест версии слишком велик: больше 1 МиБ, а манифест выпуска — несколько строк");
  }
  return ParseUpdateManifest(body.text, platform);
}

base::Result<> DownloadToFile(const base::Context& ctx, std::string_view url, const fs::path& dest,
                              std::string_view version_text, const ProgressFunc& progress) {
  QUOREL_RETURN_IF_ERROR(CheckUpdateAddress(url));
  fs::path part = dest;
  part += ".part";
  std::error_code ec;
  // Mode x refuses an existing file, so a .part left by an interrupted download has to go first.
  fs::remove(part, ec);
  FILE* f = std::fopen(part.c_str(), "w+xe");
  if (f == nullptr)
    return base::Fail("скачивание exe: {}: {}", part.string(), std::strerror(errno));
  // Closes the stream if it is still open and removes .part. The paths that report errno save it
  // beforehand, since these calls may change it.
  auto drop = [&] {
    if (f != nullptr) std::fclose(f);
    f = nullptr;
    std::error_code rm;
    fs::remove(part, rm);
  };
  struct Sink {
    FILE* f;
    curl_off_t total = 0;
    curl_off_t written = 0;
    int last_pct = -1;
    std::chrono::steady_clock::time_point last_at{};
    bool told_length = false;
    bool told_unknown = false;
    const ProgressFunc* progress;
    const base::Context* ctx;
    CURL* c;
  } sink{f, 0, 0, -1, {}, false, false, &progress, &ctx, nullptr};
  std::unique_ptr<CURL, CurlFree> c(curl_easy_init());
  if (!c) {
    drop();
    return base::Fail("скачивание exe: curl не поднят");
  }
  sink.c = c.get();
  auto write = +[](char* p, size_t size, size_t n, void* ud) -> size_t {
    auto* s = static_cast<Sink*>(ud);
    size_t len = size * n;
    // By the first body bytes the headers have arrived, so the length can be asked now. A missing
    // or zero length is reported once as -1, and no percentages follow.
    if (!s->told_length) {
      s->told_length = true;
      curl_off_t cl = -1;
      curl_easy_getinfo(s->c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
      s->total = cl;
      if (*s->progress && s->total <= 0 && !s->told_unknown) {
        s->told_unknown = true;
        (*s->progress)(-1);
      }
    }
    // A count below len makes libcurl stop with a write error, so a full disk ends the transfer
    // and .part is dropped.
    if (std::fwrite(p, 1, len, s->f) != len) return 0;
    s->written += static_cast<curl_off_t>(len);
    if (*s->progress && s->total > 0) {
      int pct = static_cast<int>(
          std::min(100.0, static_cast<double>(s->written) * 100.0 / static_cast<double>(s->total)));
      auto now = std::chrono::steady_clock::now();
      // The first percentage goes out at once; a later one must differ and come at least 150 ms
      // after the last. With 2,000 bytes expected, 1,010 written gives 50, and reaching 1,020 (51)
      // within 150 ms sends nothing.
      if (pct != s->last_pct &&
          (s->last_pct < 0 || now - s->last_at >= std::chrono::milliseconds(150))) {
        s->last_pct = pct;
        s->last_at = now;
        (*s->progress)(pct);
      }
    }
    return len;
  };
  std::string target(url);
  std::string agent = fmt::format("quorel-updater/{}", version_text);
  char err[CURL_ERROR_SIZE] = {0};
  SetupTransfer(c.get(), ctx, target, agent, 300'000L, err);
  // An HTTP error is not a transfer error here: its body lands in .part, and the status test below
  // discards it.
  curl_easy_setopt(c.get(), CURLOPT_FAILONERROR, 0L);
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(c.get());
  if (rc != CURLE_OK) {
    drop();
    return std::unexpected(CurlError(rc, err));
  }
  long status = 0;
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    drop();
    return base::Fail("скачивание exe: HTTP {}", status);
  }
  if (progress) {
    // With an empty body the callback has not asked for the length, so it is asked here. Otherwise
    // a closing 100 is sent past the throttle, which may have held back the last step.
    if (!sink.told_length) {
      curl_off_t cl = -1;
      curl_easy_getinfo(c.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
      if (cl <= 0)
        progress(-1);
      else
        progress(100);
    } else if (sink.total > 0) {
      progress(100);
    }
  }
  // fflush hands the stdio buffer to the kernel and fsync puts it on disk. Both come before the
  // rename, so that after a crash dest does not name a half-written file.
  if (std::fflush(f) != 0 || ::fsync(fileno(f)) != 0) {
    int e = errno;
    drop();
    return base::Fail("скачивание exe: {}", std::strerror(e));
  }
  int closed = std::fclose(f);
  // fclose ends the stream even when it fails, so f is cleared before drop could close it a second
  // time.
  f = nullptr;
  if (closed != 0) {
    int e = errno;
    drop();
    return base::Fail("скачивание exe: {}", std::strerror(e));
  }
  if (::rename(part.c_str(), dest.c_str()) != 0) {
    int e = errno;
    drop();
    return base::Fail("скачивание exe: {}", std::strerror(e));
  }
  return base::Ok();
}

base::Result<std::string> FileSHA256(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Fail("{}: {}", path.string(), std::strerror(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::array<char, 64 * 1024> buf;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail("{}: {}", path.string(), std::strerror(errno));
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), out, &len);
  std::string hex;
  // Two digits per byte keep leading zeros: 10 becomes "0a", and the 32-byte digest gives 64
  // characters.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

base::Result<std::string> VerifySHA256(const fs::path& path, std::string_view want) {
  QUOREL_ASSIGN_OR_RETURN(std::string got, FileSHA256(path));
  // FileSHA256 writes lower-case hex, so the expected value is lowered before comparing. The sum
  // is returned so that Install can compare it with the installed file's.
  if (got != ToLowerHex(want)) {
    return base::Fail("sha256 не совпал: получен {}, ждали {}", got, want);
  }
  return got;
}

base::Result<> CheckReplaceable(const fs::path& current) {
  fs::path dir = current.parent_path();
  std::string d = dir.lexically_normal().string();
  static constexpr std::string_view kManaged[] = {"/usr/", "/bin", "/sbin", "/lib", "/opt/"};
  bool managed = false;
  for (std::string_view prefix : kManaged) {
    // The added slash lets the directory /opt itself match "/opt/"; "/lib" has no closing slash
    // and so covers /lib64 as well.
    std::string with_slash = d + "/";
    if (with_slash.starts_with(prefix)) managed = true;
  }
  if (d.starts_with("/usr/local/")) managed = false;
  if (managed) {
    return base::Fail(
        "программа установлена в {} — её обновляет системный менеджер пакетов, самозамена не "
        "ставится",
        d);
  }
  // Renaming needs write permission on the directory, not on the file. An empty program path also
  // ends here, since access fails on "".
  if (::access(dir.c_str(), W_OK) != 0) {
    return base::Fail("папка программы {} недоступна для записи — самозамена не ставится", d);
  }
  return base::Ok();
}

base::Result<> ReplaceExecutable(const fs::path& current, const fs::path& fresh,
                                 const RenameFunc& rename_fn) {
  auto rename = [&](const fs::path& a, const fs::path& b) {
    return rename_fn ? rename_fn(a.c_str(), b.c_str()) : ::rename(a.c_str(), b.c_str());
  };
  std::error_code ec;
  if (!fs::exists(fresh, ec)) return base::Fail(".new не найден: {}", fresh.string());
  // The release keeps the running program's mode, so it stays executable.
  struct stat st {};
  mode_t mode = 0755;
  // The mask drops the file type and keeps the permission bits: 0100644 becomes 0644, and the
  // owner's execute bit then makes it 0744. If stat fails, 0755 stands.
  if (::stat(current.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (::chmod(fresh.c_str(), mode | S_IXUSR) != 0) {
    return base::Fail("chmod .new: {}", std::strerror(errno));
  }
  fs::path old = current;
  old += ".old";
  fs::remove(old, ec);
  // Linux allows the file of a running program to be renamed; the process goes on using it under
  // the .old name.
  if (rename(current, old) != 0) {
    return base::Fail("self-rename current→.old: {}", std::strerror(errno));
  }
  // Between the two renames nothing stands under the program's name, so a failure here moves the
  // old file back. errno is saved first because that move may overwrite it.
  if (rename(fresh, current) != 0) {
    int e = errno;
    rename(old, current);
    return base::Fail("rename .new→current: {}", std::strerror(e));
  }
  return base::Ok();
}

base::Result<> RelaunchProgram(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> env_store =
      base::EnvSet(base::Environ(), "QUOREL_RELAUNCH_PID", std::to_string(::getpid()));
  // envp and argv point into the strings of env_store and argv_store, so each store must be
  // complete before its pointers are taken and stay unchanged until the spawn returns. Both arrays
  // end with a null pointer.
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store;
  argv_store.push_back(program.string());
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_store) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  int rc = ::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), envp.data());
  // posix_spawn returns its error number instead of setting errno. Success says the process was
  // started, not that it stays up; nobody waits for it here.
  if (rc != 0) return base::Fail("start {}: {}", program.string(), std::strerror(rc));
  return base::Ok();
}

}  // namespace quorel::desktop
