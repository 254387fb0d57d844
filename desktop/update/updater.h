#pragma once
// Self-update: the release manifest and its checks, downloading the release
// beside the running program, verifying its digest, and swapping the program
// file (the previous one kept as ".old" and put back when the swap fails).
// Plain functions; thread-safe.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace quorel::desktop {

struct UpdateManifest {
  std::string version;
  std::string url;
  std::string sha256;
  std::string notes;
  std::string platform;
};

// This build's platform as release manifests name it ("linux-x86_64").
std::string BuildPlatform();
// QUOREL_UPDATE_URL when set (unchanged), else the built-in HTTPS address.
std::string ManifestURL();
// Update traffic goes over HTTPS; plain HTTP only to this machine's loopback.
base::Result<> CheckUpdateAddress(std::string_view url);

// Decodes a manifest (keys in any case) and checks it: version, url and
// sha256 present, and the platform naming this build's.
base::Result<UpdateManifest> ParseUpdateManifest(std::string_view body, std::string_view platform);

// GETs the manifest (User-Agent "quorel-updater/<version>", 10 s, at most
// 1 MiB read) and checks it as above.
base::Result<UpdateManifest> FetchManifest(const base::Context& ctx, std::string_view url,
                                           std::string_view version_text,
                                           std::string_view platform);

// Reports a percentage of a download, -1 when the length is unknown.
using ProgressFunc = std::function<void(double)>;
// Downloads `url` to `dest` through dest + ".part" (removed on any failure).
base::Result<> DownloadToFile(const base::Context& ctx, std::string_view url,
                              const std::filesystem::path& dest, std::string_view version_text,
                              const ProgressFunc& progress);

// The file's SHA-256 as 64 lowercase hexadecimal characters.
base::Result<std::string> FileSHA256(const std::filesystem::path& path);
// Compares the file's digest with `want` (letters in any case, nothing trimmed)
// and returns the digest, so a caller needs to read the file only once.
base::Result<std::string> VerifySHA256(const std::filesystem::path& path, std::string_view want);

// Whether the program file may be replaced here: not in a folder the system's
// package manager owns, and the folder writable.
base::Result<> CheckReplaceable(const std::filesystem::path& current);

// Renames for ReplaceExecutable; tests make one fail.
using RenameFunc = std::function<int(const char* from, const char* to)>;
// Gives `fresh` the mode of `current` (so it stays executable), moves
// `current` to current + ".old" and `fresh` to `current`; when the second
// move fails, the old file is put back.
base::Result<> ReplaceExecutable(const std::filesystem::path& current,
                                 const std::filesystem::path& fresh,
                                 const RenameFunc& rename = nullptr);

// Starts `program` with `args` (without the program name) and this process's
// environment plus QUOREL_RELAUNCH_PID=<this process>.
base::Result<> RelaunchProgram(const std::filesystem::path& program,
                               const std::vector<std::string>& args);

}  // namespace quorel::desktop
