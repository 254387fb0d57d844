/*
 * Decides whether a shell command matches a fixed table of RE2 patterns. ExtractCommand takes the
 * command text out of a tool's arguments; MatchDanger strips quoted spans and comments from a
 * command, searches the table, and searches the raw text only when a nested shell or eval appears
 * in it. The patterns are compiled once and shared by all calls. A match is returned as views into
 * the constant table, so it may outlive the command it was found in.
 */
#include "internal/tools/command_guard.h"

#include <array>
#include <memory>

#include <re2/re2.h>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace quorel::tools {
namespace {

struct DangerPattern {
  std::string_view name;
  std::string_view expression;
  std::string_view description;
};

// Tested in this order; the first match wins.
constexpr std::array<DangerPattern, 16> kDangerPatterns = {{
    {"fork bomb", R"(:\(\)\s*\{[^}]*:\s*\|[^}]*&?[^}]*\})",
     ":(){ :|:& };: — бесконечный форк, вешает систему"},
    {"rm -rf root",
     R"((?i)\brm\b[^\n;|&]*\s+-(?:[a-z]*r[a-z]*f[a-z]*|[a-z]*f[a-z]*r[a-z]*)[^\n;|&]*\s+(?:--no-preserve-root\s+)?(?:/\s*(?:[;|&#"'\n]|$|\*)|(?:\$HOME|~)(?:\b|\s*$)))",
     "рекурсивное удаление корня файловой системы или $HOME"},
    {"mkfs", R"(\bmkfs(?:\.\w+)?\b[^\n]*/dev/)", "форматирование файловой системы"},
    {"dd to raw device", R"(\bdd\b[^\n]*\bof=/dev/(?:sd|hd|vd|xvd|rdisk|disk)[a-z]?\d*)",
     "запись прямо на блочное устройство (/dev/sd*)"},
    {"redirect to /dev/sd*", R"((?:^|[\s;|&])(?:>|>>)\s*/dev/(?:sd|hd|vd|xvd)[a-z]\d*\b)",
     "перенаправление вывода на блочное устройство"},
    {"format drive", R"((?i)\bformat\s+[a-z]:\s*(?:/|$))", "форматирование диска (Windows)"},
    {"diskpart", R"((?i)\bdiskpart\b)", "управление разделами диска (Windows)"},
    {"curl|sh",
     R"((?i)\b(?:curl|wget|iwr|invoke-webrequest)\b[^\n]*\|\s*(?:(?:ba)?sh|iex|invoke-expression)\b)",
     "скачивание и исполнение скрипта из сети (sh/bash/iex)"},
    {"PowerShell download+execute",
     R"((?i)\b(?:iex|invoke-expression)\s*\([^)]*(?:iwr|invoke-webrequest|downloadstring|new-object))",
     "iex(Invoke-WebRequest …) — скачивание и исполнение"},
    {"chmod -R /", R"(\bchmod\s+-R[^\n]*\s+/(?:\s|$|[;|&]))", "рекурсивная смена прав на корень"},
    {"rmdir /s", R"((?i)\brmdir\s+/s\b)", "рекурсивное удаление каталога (Windows)"},
    {"Remove-Item root",
     R"((?i)\bremove-item\s+[^\n]*-\s*recurse\s+[^\n]*(?:\$env:(?:systemroot|windir)|\\(?:windows|system32|users|program\s+files))\b)",
     "Remove-Item -Recurse на корень диска/системную директорию (PowerShell)"},
    {"remove-item drive root", R"((?i)\bremove-item\s+[^\n]*-recurse[^\n]*[a-z]:\\)",
     "Remove-Item -Recurse на корень диска"},
    {"Clear-Disk", R"((?i)\bclear-disk\b)",
     "очистка диска (PowerShell): Remove-Item-подобный деструктив разметки"},
    {"Format-Volume", R"((?i)\bformat-volume\b)",
     "форматирование тома (PowerShell): уничтожает данные раздела"},
    {"Initialize-Disk", R"((?i)\binitialize-disk\b)",
     "инициализация диска (PowerShell): пересоздаёт разметку диска"},
}};

// A nested shell or eval: quoted text may then be run as a command.
constexpr std::string_view kExecWrapper =
    R"((?i)(?:\b(?:sh|bash|zsh|cmd|powershell|pwsh)\s+(?:-c|/c|-command|-noprofile)\b|\beval\b))";

// danger[i] is the compiled form of kDangerPatterns[i]; FirstMatch relies on the shared index to
// get from a hit to its name. RE2 objects cannot be copied, hence the pointers.
struct CompiledTables {
  std::array<std::unique_ptr<re2::RE2>, kDangerPatterns.size()> danger;
  std::unique_ptr<re2::RE2> exec_wrapper;
};

CompiledTables Compile() {
  CompiledTables t;
  re2::RE2::Options options;
  // With logging off, a pattern that fails to compile gives no message and simply never matches,
  // so a new entry needs a test case that hits it.
  options.set_log_errors(false);
  for (size_t i = 0; i < kDangerPatterns.size(); ++i) {
    t.danger[i] = std::make_unique<re2::RE2>(kDangerPatterns[i].expression, options);
  }
  t.exec_wrapper = std::make_unique<re2::RE2>(kExecWrapper, options);
  return t;
}

// Compiled on first use, then shared read-only by every thread.
const CompiledTables& Tables() {
  static const CompiledTables tables = Compile();
  return tables;
}

std::optional<DangerMatch> FirstMatch(std::string_view text) {
  const CompiledTables& tables = Tables();
  for (size_t i = 0; i < kDangerPatterns.size(); ++i) {
    // PartialMatch searches anywhere in the text, so a command is also found after "sudo" or in
    // the middle of a ";" chain.
    if (re2::RE2::PartialMatch(text, *tables.danger[i])) {
      return DangerMatch{kDangerPatterns[i].name, kDangerPatterns[i].description};
    }
  }
  return std::nullopt;
}

}  // namespace

std::string ExtractCommand(std::string_view args) {
  base::Result<base::ArgsDecoder> decoder = base::ArgsDecoder::Parse(args);
  if (!decoder || base::TrimSpace(args).empty()) return std::string(args);
  std::string command;
  std::string script;
  // An absent key leaves its string empty and is no failure. A value of the wrong type is one:
  // {"command":5} comes back whole, so the caller still has text to check.
  if (!decoder->Get("command", command) || !decoder->Get("script", script)) {
    return std::string(args);
  }
  if (!base::TrimSpace(command).empty()) return command;
  if (!base::TrimSpace(script).empty()) return script;
  return std::string(args);
}

std::string StripQuoted(std::string_view command) {
  std::string out;
  out.reserve(command.size());
  // Where a span that backslashes escape in ends: after its closing quote,
  // or at the end of the text.
  auto escaped_span_end = [&](size_t i, char quote) {
    for (; i < command.size(); ++i) {
      if (command[i] == '\\') {
        // Steps over the escaped byte too. When the backslash is the last byte, i passes the end,
        // the loop stops and the size is returned, never more.
        ++i;
      } else if (command[i] == quote) {
        return i + 1;
      }
    }
    return command.size();
  };
  constexpr std::string_view kWordEnds = " \t\r\n;&|()<>";
  size_t i = 0;
  bool word_start = true;  // the next byte begins a word (a "#" there is a comment)
  while (i < command.size()) {
    const char c = command[i];
    const bool ends_word = kWordEnds.find(c) != std::string_view::npos;
    if (c == '\\') {
      // substr clamps, so a backslash at the very end is kept alone; i may then be one past the
      // size, which the loop condition allows for.
      out.append(command.substr(i, 2));
      i += 2;
    } else if (c == '\'') {
      size_t close = command.find('\'', i + 1);
      i = close == std::string_view::npos ? command.size() : close + 1;
    } else if (c == '$' && i + 1 < command.size() && command[i + 1] == '\'') {
      // Starts behind both the $ and the quote; starting on the quote would end the span at once.
      i = escaped_span_end(i + 2, '\'');
    } else if (c == '"' || c == '`') {
      i = escaped_span_end(i + 1, c);
    } else if (c == '#' && word_start) {
      size_t line_end = command.find('\n', i);
      // The line feed stays in the output because several patterns stop at one; without it two
      // commands would merge into one line.
      i = line_end == std::string_view::npos ? command.size() : line_end;
      continue;  // the line feed that ends it begins a word again
    } else {
      out.push_back(c);
      ++i;
    }
    word_start = ends_word && c != '\\';
  }
  return out;
}

// For example, `echo 'rm -rf /'` strips to `echo ` and runs no nested shell, so it passes. `bash
// -c 'rm -rf /'` strips to `bash -c `, which matches nothing, but the wrapper is found in the raw
// text and the second search reports "rm -rf root".
std::optional<DangerMatch> MatchDanger(std::string_view command) {
  if (std::optional<DangerMatch> m = FirstMatch(StripQuoted(command))) return m;
  if (re2::RE2::PartialMatch(command, *Tables().exec_wrapper)) return FirstMatch(command);
  return std::nullopt;
}

std::string CommandPreview(std::string_view command) {
  std::string_view line = command.substr(0, command.find('\n'));
  line = base::TrimSpace(line);
  constexpr size_t kMax = 120;
  if (line.size() <= kMax) return std::string(line);
  // The limit counts bytes before the ellipsis is added: 121 letters give 120 letters plus the
  // three bytes of "…".
  std::string out(base::CutUtf8(line, kMax));
  out += "…";
  return out;
}

}  // namespace quorel::tools
