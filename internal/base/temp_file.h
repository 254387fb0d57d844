#pragma once
// The temporary files of the program's own writers. A file is written under
// a temporary name beside its final one (".<name>.tmp-<12 hex digits>") and
// then renamed or linked there; a writer killed on the way leaves that name
// behind. Writers lock their temporary file while it is open, and a sweep
// removes only names of the program's own shapes that no writer holds, so
// the sweep before each write and at start never touches a write in
// progress (of this process or another) nor another program's file.
// Thread-safe.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/file.h"
#include "internal/base/result.h"
#include "internal/base/unique_fd.h"

namespace quorel::base {

// A temporary file being written, locked for as long as `fd` is open.
struct TempFile {
  UniqueFd fd;
  std::string name;  // its name in its folder
};

// Creates the temporary file for the final name `name` in the open folder
// `dir`: ".<name>.tmp-<12 hex digits>" (the name cut to fit one path
// element), new (O_EXCL, no link followed), write-only, with `mode` less
// the umask. Errors carry the system's text ("No space left on device") and
// its sentinel (see ErrnoError).
Result<TempFile> CreateTempFile(int dir, std::string_view name, mode_t mode);

// Whether `name` has the shape of a temporary file of the program's own
// writers: ".<name>.tmp-<12 hex digits>", and the shapes earlier versions
// made (".docx-save-<12 hex digits>", ".quorel-<16 hex digits>.tmp",
// ".<name>.tmp-<pid>-<n>"). Lowercase hex digits only.
bool IsTempFileName(std::string_view name);

// Removes from the open folder `dir` the leftovers of killed writers: the
// entries whose names pass IsTempFileName that are regular files of this
// user which no writer holds. Anything else (a link, a folder, another
// user's file, a file being written) stays. Returns the number removed;
// never fails (what cannot be removed stays).
size_t SweepTempFiles(int dir);
// The same for a folder opened beneath its root; a missing folder or one
// that leads outside is left alone.
size_t SweepTempFiles(const FileBeneath& folder);
// The same for the folder and every folder below it, to `depth` levels,
// following no link.
size_t SweepTempFileTree(const FileBeneath& folder, int depth);

}  // namespace quorel::base
