/*
 * Connects the page's update calls to the functions that fetch, verify and swap the program file.
 * A check stores the manifest it fetched; an installation compares the page's request with that
 * stored copy and then runs on its own thread: download, checksum, replacement, relaunch, quit.
 * Early refusals return to the caller, while the thread reports through emitted events. mu_ guards
 * the stored manifest and the thread list, and life_ carries cancellation to the threads, so
 * destruction cancels first and joins afterwards.
 */
#include "desktop/update/update_service.h"

#include <curl/curl.h>
#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/buildinfo/buildinfo.h"

namespace quorel::desktop {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string Member(const json& req, const char* key) {
  // A missing key and a value that is not a string both give "", so InstallUpdate needs one
  // emptiness test for either case.
  auto it = req.find(key);
  return it != req.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

base::Result<std::string> ValidateOpenURL(std::string_view raw) {
  std::string text(base::TrimSpace(raw));
  if (text.empty()) return base::Fail("пустой адрес");
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0);
  if (rc != CURLUE_OK) return base::Fail("адрес не разобран: {}", curl_url_strerror(rc));
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  // A part libcurl cannot return stays null and becomes an empty string, which the scheme test
  // refuses; curl_free accepts null.
  std::string s = scheme != nullptr ? base::ToLowerAscii(scheme) : "";
  curl_free(scheme);
  if (s != "http" && s != "https") return base::Fail("адрес не http(s): {}", base::Quote(s));
  curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  bool has_host = host != nullptr && host[0] != '\0';
  curl_free(host);
  if (!has_host) return base::Fail("в адресе нет хоста");
  char* full = nullptr;
  curl_url_get(u.get(), CURLUPART_URL, &full, 0);
  std::string out = full != nullptr ? full : text;
  curl_free(full);
  return out;
}

UpdateService::UpdateService(UpdateOptions options) : opt_(std::move(options)) {
  std::tie(life_, end_life_) = base::WithCancel(base::Context::Background());
  if (opt_.version_text.empty()) opt_.version_text = buildinfo::String();
  // Only nullopt is replaced: an explicit "" stays and marks a development build. From here on
  // release holds a value, and the other methods rely on that.
  if (!opt_.release) opt_.release = buildinfo::Release();
  if (opt_.platform.empty()) opt_.platform = BuildPlatform();
  if (opt_.current.empty()) {
    std::error_code ec;
    // Resolved once, before any swap: on Linux this link follows a renamed running file, so after
    // an update it would name the .old copy.
    opt_.current = fs::read_symlink("/proc/self/exe", ec);
  }
}

UpdateService::~UpdateService() {
  end_life_();
  Wait();
}

void UpdateService::Wait() {
  std::vector<std::thread> threads;
  {
    // The list is swapped out so that the joins run without mu_. The automatic check takes mu_ to
    // store its manifest and would deadlock with a join that held it.
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

void UpdateService::Emit(const json& event) {
  if (opt_.emit) opt_.emit(event);
}

void UpdateService::Error(const base::Error& e) {
  Emit(json{{"status", "error"}, {"error", e.What()}});
}

std::optional<UpdateManifest> UpdateService::Fetched() {
  std::lock_guard lock(mu_);
  return fetched_;
}

json UpdateService::CheckForUpdates(const base::Context& ctx) {
  auto m = FetchManifest(ctx, ManifestURL(), opt_.version_text, opt_.platform);
  if (!m) {
    // A failed check is an ordinary reply with "available" false and the error text, not a failed
    // call.
    return json{{"current", opt_.version_text},
                {"release", *opt_.release},
                {"available", false},
                {"error", m.error().What()}};
  }
  {
    std::lock_guard lock(mu_);
    fetched_ = *m;
  }
  bool available = !opt_.release->empty() && buildinfo::Compare(m->version, *opt_.release) > 0;
  return json{{"current", opt_.version_text}, {"release", *opt_.release}, {"available", available},
              {"latest", m->version},         {"notes", m->notes},        {"url", m->url},
              {"sha256", m->sha256}};
}

base::Result<> UpdateService::InstallUpdate(const base::Context& ctx, const json& request) {
  std::string latest = Member(request, "latest");
  std::string url = Member(request, "url");
  std::string sha = Member(request, "sha256");
  if (latest.empty() || url.empty() || sha.empty()) return base::Fail("неполные данные обновления");
  const std::string& release = *opt_.release;
  if (release.empty()) {
    return base::Fail("эта сборка нерелизная ({}) — самозамена не ставится", opt_.version_text);
  }
  int cmp = buildinfo::Compare(latest, release);
  if (cmp < 0) {
    return base::Fail("предложена версия {} — она старше установленной {}", latest,
                      opt_.version_text);
  }
  if (cmp == 0) {
    return base::Fail("уже установлена эта версия ({}) — обновление не требуется",
                      opt_.version_text);
  }
  // Only the release this program's own manifest offers is installed: the
  // page cannot point the installation at another file.
  std::optional<UpdateManifest> m = Fetched();
  if (!m) {
    auto fresh = FetchManifest(ctx, ManifestURL(), opt_.version_text, opt_.platform);
    if (!fresh) return std::unexpected(fresh.error());
    m = *fresh;
    std::lock_guard lock(mu_);
    fetched_ = m;
  }
  // The hash is compared without regard to case, so AB12 matches ab12; address and version must
  // match exactly. A stored manifest is not fetched again here, so a request built from a later
  // one is refused until a new check stores it.
  if (m->url != url || base::ToLowerAscii(m->sha256) != base::ToLowerAscii(sha) ||
      m->version != latest) {
    return base::Fail("данные обновления не совпадают с манифестом версии — установка отклонена");
  }
  // This check comes before the flag is taken: an early return after the exchange would leave
  // installing_ set and block later installations.
  QUOREL_RETURN_IF_ERROR(CheckReplaceable(opt_.current));
  if (installing_.exchange(true)) return base::Fail("обновление уже устанавливается");
  std::lock_guard lock(mu_);
  // The manifest is copied into the thread because m ends with this call. Clearing the flag after
  // Install returns lets a failed installation be tried again.
  threads_.emplace_back([this, manifest = *m] {
    Install(manifest);
    installing_ = false;
  });
  return base::Ok();
}

void UpdateService::Install(UpdateManifest m) {
  // The deadline hangs on life_ and not on the page call, which may be over by now. 360 s leaves a
  // minute beyond the downloader's own 300 s limit for hashing and swapping.
  auto [ctx, cancel] = base::WithTimeout(life_, std::chrono::seconds(360));
  base::ScopedCancel end(cancel);
  const fs::path current = opt_.current;
  fs::path fresh = current;
  fresh += ".new";
  std::error_code ec;
  auto progress = [this](std::string_view stage, double pct) {
    Emit(json{{"status", "progress"}, {"stage", stage}, {"pct", pct}});
  };
  progress("download", 0);
  auto got = DownloadToFile(ctx, m.url, fresh, opt_.version_text,
                            [&](double pct) { progress("download", pct); });
  // A failed download and a wrong checksum share one exit that removes the .new file, so
  // ReplaceExecutable is reached only after the sum has matched.
  base::Result<std::string> sum = got ? VerifySHA256(fresh, m.sha256) : got.error();
  if (!sum) {
    fs::remove(fresh, ec);
    Error(sum.error());
    return;
  }
  auto installed = FileSHA256(current);
  // Both sums are lower-case hex from FileSHA256, so plain comparison is enough. If the installed
  // file cannot be read, the update goes on.
  if (installed && *sum == *installed) {
    fs::remove(fresh, ec);
    Error(base::MakeError("уже установлена эта версия ({}): файл выпуска совпадает с установленным",
                          opt_.version_text));
    return;
  }
  progress("apply", 100);
  if (auto swapped = ReplaceExecutable(current, fresh, opt_.rename); !swapped) {
    fs::remove(fresh, ec);
    Error(swapped.error());
    return;
  }
  progress("restart", 100);
  std::this_thread::sleep_for(opt_.restart_pause);
  // The path now names the new file. quit follows only a successful start, so a failed one leaves
  // this process running.
  if (auto started = RelaunchProgram(current, opt_.args); !started) {
    Error(started.error());
    return;
  }
  if (opt_.quit) opt_.quit();
}

base::Result<> UpdateService::OpenUpdateURL(std::string_view raw) {
  QUOREL_ASSIGN_OR_RETURN(std::string url, ValidateOpenURL(raw));
  if (!opt_.open_url) return base::Fail("приложение ещё не поднято");
  return opt_.open_url(url);
}

void UpdateService::MaybeAutoCheck() {
  std::call_once(auto_once_, [this] {
    std::lock_guard lock(mu_);
    threads_.emplace_back([this] {
      // Every wait ends as soon as the service does.
      if (!life_.Sleep(std::chrono::seconds(2))) return;
      for (const char* suffix : {".old", ".new"}) {
        fs::path p = opt_.current;
        p += suffix;
        // Ten tries 200 ms apart give a file that cannot be removed yet about two seconds; a
        // missing file ends the loop at once.
        for (int attempt = 0; attempt < 10; ++attempt) {
          std::error_code ec;
          if (!fs::exists(p, ec) || fs::remove(p, ec)) break;
          if (!life_.Sleep(std::chrono::milliseconds(200))) return;
        }
      }
      if (!life_.Sleep(std::chrono::seconds(4))) return;
      // A development build is never offered a release, so it asks nobody.
      if (opt_.release->empty()) return;
      auto m = FetchManifest(life_, ManifestURL(), opt_.version_text, opt_.platform);
      if (!m) return;
      {
        std::lock_guard fetched_lock(mu_);
        fetched_ = *m;
      }
      if (buildinfo::Compare(m->version, *opt_.release) > 0) {
        Emit(json{{"latest", m->version},
                  {"notes", m->notes},
                  {"url", m->url},
                  {"sha256", m->sha256},
                  {"current", opt_.version_text}});
      }
    });
  });
}

void UpdateService::Register(Bindings& b) {
  // The handlers capture this, so the service must outlive their use by the bindings.
  b.Add("CheckForUpdates", [this](const base::Context& ctx, const CallArgs&) -> base::Result<json> {
    return CheckForUpdates(ctx);
  });
  b.Add("InstallUpdate",
        [this](const base::Context& ctx, const CallArgs& args) -> base::Result<json> {
          QUOREL_ASSIGN_OR_RETURN(json req, args.Object(0));
          QUOREL_RETURN_IF_ERROR(InstallUpdate(ctx, req));
          return json(nullptr);
        });
  b.Add("OpenUpdateURL", [this](const base::Context&, const CallArgs& args) -> base::Result<json> {
    QUOREL_ASSIGN_OR_RETURN(std::string url, args.String(0));
    QUOREL_RETURN_IF_ERROR(OpenUpdateURL(url));
    return json(nullptr);
  });
}

}  // namespace quorel::desktop
