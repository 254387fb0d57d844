#pragma once
// The records of the export operation: what the page asks for and where the
// written file lies.

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace quorel::app {

// JSON {"format", "text", "title", "correct", "html", "dir"}; the last four
// may be missing.
struct ExportRequest {
  std::string format;  // "docx" or "pdf", any case, spaces around ignored
  std::string text;    // chat text, or the editor's HTML when html is set
  std::string title;   // also the file name's stem
  bool correct = false;
  bool html = false;
  std::string dir;  // a sub-folder of the exports folder
};
void from_json(const nlohmann::json& j, ExportRequest& r);

// JSON {"url", "path", "name", "size"}.
struct ExportResult {
  std::string url;  // "/api/export-file/" and the path below the exports folder
  std::string path;
  std::string name;
  int64_t size = 0;
};
void to_json(nlohmann::json& j, const ExportResult& r);

// The instruction a chat text is proof-read with.
inline constexpr std::string_view kCorrectionPrompt =
    "Исправь орфографические, пунктуационные и явные стилистические ошибки в тексте ниже. "
    "Сохрани структуру абзацев, нумерацию, имена собственные и официальный стиль. Если видишь "
    "таблицы (строки с | или табличные данные) — оформи их как markdown-таблицы | заголовок |, "
    "разделитель |---|---|, строки ячеек. Не добавляй и не удаляй смысловые блоки. Верни ТОЛЬКО "
    "исправленный текст без пояснений.";

}  // namespace quorel::app
