/*
 * Turns lists of checkpoints into lines of text on disk and back, and adds restore records to the
 * audit log. The writers encode one point per line, either appended to the file or replacing it
 * whole, and ReadIndex decodes those lines in the same order. Paths pass through
 * base::InStateFolder before they are opened. Nothing is kept between calls, so each read starts
 * from the file again.
 */
#include "internal/checkpoint/index_file.h"

#include <chrono>
#include <string>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace quorel::checkpoint {
namespace {

// An index holds a few hundred bytes per user message; anything near this
// size is not ours.
constexpr size_t kMaxIndexBytes = size_t{256} << 20;

}  // namespace

base::Result<std::vector<Checkpoint>> ReadIndex(const std::filesystem::path& path) {
  // Each file of the snapshot store is opened beneath its folder, never
  // through a link planted at its name.
  auto data = base::ReadFile(base::InStateFolder(path), kMaxIndexBytes);
  if (!data) {
    if (data.error().Is(base::kNotFound)) return std::vector<Checkpoint>{};
    return std::unexpected(data.error());
  }
  std::vector<Checkpoint> points;
  std::string_view rest = *data;
  while (!rest.empty()) {
    // A last line without a newline gives npos: substr then takes all that is left and the loop
    // ends. "a\nb" yields "a", then "b".
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // The carriage return goes before the length is checked, so a line of kMaxIndexLine bytes
    // ending in "\r\n" still passes.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxIndexLine) {
      base::Error err =
          base::MakeError("read index {}: line longer than {} bytes", path.string(), kMaxIndexLine);
      // The points read so far travel with the error, so a caller can use them and still knows the
      // list was cut short.
      err.SetPayload(PartialIndex{std::move(points)});
      return err;
    }
    if (auto point = DecodeCheckpoint(line)) points.push_back(std::move(*point));
  }
  return points;
}

base::Result<> AppendIndex(const std::filesystem::path& path, const Checkpoint& point) {
  return base::AppendLine(base::InStateFolder(path), EncodeCheckpoint(point), 0644);
}

base::Result<> WriteIndex(const std::filesystem::path& path,
                          const std::vector<Checkpoint>& points) {
  std::string data;
  for (const Checkpoint& point : points) {
    data += EncodeCheckpoint(point);
    data += '\n';
  }
  return base::WriteFileAtomic(base::InStateFolder(path), data, 0644);
}

base::Result<> AppendAudit(const std::filesystem::path& path, std::string_view session_id,
                           std::string_view turn_id, std::string_view commit, base::WallTime now) {
  base::JsonWriter w;
  w.BeginObject();
  w.Field("commit", commit);
  w.Field("event", "restore");
  w.Field("session_id", session_id);
  // floor cuts the fraction: 03:04:05.9 is recorded as 03:04:05.
  w.Field("ts", base::FormatRfc3339(std::chrono::floor<std::chrono::seconds>(now),
                                    base::TimeZone::kLocal));
  w.Field("turn_id", turn_id);
  w.EndObject();
  return base::AppendLine(base::InStateFolder(path), w.Take(), 0644);
}

}  // namespace quorel::checkpoint
