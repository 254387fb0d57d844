/*
 * Supplies a random key of kKeyBytes from one of two stores: a private file or the desktop's
 * Secret Service. Both sources look the key up on each Key call and create it only when none is
 * there; a damaged or refused key is an error and is not replaced. DefaultKeySource picks the
 * store, trying the service once before settling on it.
 */
#include "internal/secrets/key_source.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <system_error>
#include <utility>

#include "internal/base/base64.h"
#include "internal/base/log.h"
#include "internal/base/random.h"
#include "internal/base/temp_file.h"
#include "internal/base/unique_fd.h"

namespace quorel::secrets {
namespace {

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string NewKey() {
  std::string key(kKeyBytes, '\0');
  base::RandomBytes(std::span(reinterpret_cast<uint8_t*>(key.data()), key.size()));
  return key;
}

class KeyFile final : public KeySource {
 public:
  explicit KeyFile(std::filesystem::path path) : path_(std::move(path)) {}

  base::Result<std::string> Key(const base::Context& ctx) override {
    QUOREL_RETURN_IF_ERROR(ctx.Err());
    auto existing = Read();
    // Only a missing file leads to Create. Any other failure goes back to the caller, because a
    // new key could not decrypt what the old one encrypted.
    if (existing || !existing.error().Is(base::kNotFound)) return existing;
    QUOREL_RETURN_IF_ERROR(Create());
    // Reads the file again rather than returning the generated key, as another process may have
    // put its own there first.
    return Read();
  }

  std::string Describe() const override { return "key file " + path_.string(); }

 private:
  base::Result<std::string> Read() const {
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      const int err = errno;
      if (err == ENOENT)
        return base::Fail(base::kNotFound, "secret key {}: missing", path_.string());
      return base::Fail("secret key {}: {}", path_.string(), ErrnoText(err));
    }
    struct stat st {};
    // Room for one byte too many, so an overlong file shows up as n = kKeyBytes + 1 instead of
    // passing as a cut key.
    std::string key(kKeyBytes + 1, '\0');
    ssize_t n = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = read(fd, key.data(), key.size());
    close(fd);
    // If fstat failed, st is still all zero and ends up here as well.
    if (!S_ISREG(st.st_mode))
      return base::Fail("secret key {}: not a regular file", path_.string());
    // Any right for group or others refuses the file: 0640 & 077 is 040, while 0600 & 077 is 0.
    if ((st.st_mode & 077) != 0) {
      return base::Fail(base::kPermissionDenied,
                        "secret key {}: readable by others (mode {:o}); refusing it",
                        path_.string(), st.st_mode & 0777);
    }
    if (st.st_uid != geteuid()) {
      return base::Fail(base::kPermissionDenied, "secret key {}: owned by another user",
                        path_.string());
    }
    if (n != static_cast<ssize_t>(kKeyBytes)) {
      return base::Fail("secret key {}: {} bytes, want {}", path_.string(), n, kKeyBytes);
    }
    key.resize(kKeyBytes);
    return key;
  }

  // Writes a new key beside the final name and links it into place, so a
  // concurrent creator either wins or finds the winner's key.
  base::Result<> Create() const {
    std::error_code ec;
    std::filesystem::create_directories(path_.parent_path(), ec);
    if (ec)
      return base::Fail("secret key folder {}: {}", path_.parent_path().string(), ec.message());
    // create_directories leaves the mode to the umask, typically 0755; this narrows the folder to
    // its owner, also when it already existed.
    chmod(path_.parent_path().c_str(), 0700);
    const int dir_fd = open(path_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
      return base::Fail("secret key folder {}: {}", path_.parent_path().string(), ErrnoText(errno));
    }
    const base::UniqueFd dir(dir_fd);
    // What a killed creator left here goes first.
    base::SweepTempFiles(dir.get());
    const std::string name = path_.filename().string();
    base::Result<base::TempFile> created = base::CreateTempFile(dir.get(), name, 0600);
    if (!created) {
      return base::Fail("secret key {}: {}", path_.string(), created.error().What());
    }
    std::string key = NewKey();
    const int fd = created->fd.get();
    // The bytes are synced before the link below, so the final name does not appear ahead of its
    // contents.
    const bool written =
        write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && fsync(fd) == 0;
    std::memset(key.data(), 0, key.size());
    int err = 0;
    if (!written) {
      // A short write sets no errno, so every write or sync failure is reported as EIO.
      err = EIO;
    } else if (linkat(dir.get(), created->name.c_str(), dir.get(), name.c_str(), 0) != 0 &&
               errno != EEXIST) {
      err = errno;
    }
    // Removes only the temporary name; after a successful link the file lives on under the final
    // one.
    unlinkat(dir.get(), created->name.c_str(), 0);
    if (err != 0) return base::Fail("secret key {}: {}", path_.string(), ErrnoText(err));
    return base::Ok();
  }

  std::filesystem::path path_;
};

const SecretSchema* Schema() {
  // Built once, on first use, and kept for the life of the process. The attributes left zeroed end
  // the list.
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.quorel.SecretKey";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Lookup and store must agree on this value: after a change the old entry is no longer found and a
// new key is made.
constexpr const char* kPurpose = "settings";

class SecretServiceKey final : public KeySource {
 public:
  base::Result<std::string> Key(const base::Context& ctx) override {
    // The context is checked only on entry; the libsecret calls below get no cancellable and block
    // until they finish.
    QUOREL_RETURN_IF_ERROR(ctx.Err());
    if (!SessionBusAvailable())
      return base::Fail(base::kUnavailable, "Secret Service: no session bus");
    GError* error = nullptr;
    gchar* found =
        secret_password_lookup_sync(Schema(), nullptr, &error, "purpose", kPurpose, nullptr);
    if (error != nullptr) return Failed("lookup", error);
    // Null without an error means that no entry exists, which leads on to creating one.
    if (found != nullptr) {
      auto key = base::DecodeBase64(found);
      secret_password_free(found);
      if (!key || key->size() != kKeyBytes) {
        return base::Fail("Secret Service: the stored key is damaged");
      }
      return std::move(*key);
    }
    std::string key = NewKey();
    // libsecret takes the password as a NUL-terminated string, and raw key bytes may contain
    // zeros, so it is stored as Base64.
    const std::string text = base::EncodeBase64(key);
    const gboolean stored =
        secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, "Quorel settings key",
                                   text.c_str(), nullptr, &error, "purpose", kPurpose, nullptr);
    if (error != nullptr) return Failed("store", error);
    if (!stored) return base::Fail(base::kUnavailable, "Secret Service: the key was not stored");
    return key;
  }

  std::string Describe() const override { return "Secret Service"; }

 private:
  // Takes ownership of error and frees it once its message is in the result.
  static base::Error Failed(std::string_view op, GError* error) {
    base::Error e = base::MakeError(base::kUnavailable, "Secret Service {}: {}", op,
                                    error->message != nullptr ? error->message : "failed");
    g_error_free(error);
    return e;
  }
};

}  // namespace

std::unique_ptr<KeySource> NewKeyFile(std::filesystem::path path) {
  return std::make_unique<KeyFile>(std::move(path));
}

std::unique_ptr<KeySource> NewSecretServiceKey() { return std::make_unique<SecretServiceKey>(); }

// Tells only that an address is set, not that a bus or a Secret Service answers there.
bool SessionBusAvailable() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return bus != nullptr && *bus != '\0';
}

std::unique_ptr<KeySource> DefaultKeySource(const std::filesystem::path& user_dir) {
  const std::filesystem::path file = user_dir / "secret.key";
  std::error_code ec;
  // An existing key file wins even when a session bus is present, so a key already in use is not
  // swapped for another.
  if (std::filesystem::exists(file, ec) || !SessionBusAvailable()) return NewKeyFile(file);
  auto service = NewSecretServiceKey();
  // Tries the service for real. On first use this already creates and stores the key, which later
  // Key calls then find.
  auto probe = service->Key(base::Context::Background());
  if (probe) return service;
  base::Log("secrets",
            "хранилище ключей сеанса недоступно — ключ шифрования хранится в файле {} ({})",
            file.string(), probe.error().What());
  // Touches no disk yet; the file is created by the first Key call.
  return NewKeyFile(file);
}

}  // namespace quorel::secrets
