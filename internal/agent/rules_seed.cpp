/*
 * Creates the rules file with its starting text if the folder has no entry of that name.
 * EnsureRulesSeed first looks the name up, then makes the folder, creates the file exclusively and
 * writes the whole text. A failed write or close removes the file again, because any file left
 * behind would count as existing on the next call.
 */
#include "internal/agent/rules_seed.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "internal/base/result.h"

namespace quorel::agent {
namespace {

// The text starts right after the opening parenthesis, so the file has no blank first line. An
// edit here reaches only folders that have no rules file yet.
constexpr std::string_view kSeed = R"(# Правила проекта

Этот файл — постоянные договорённости проекта для ассистента. Он читается целиком при каждом ответе, поэтому всё, что здесь написано, ассистент учитывает в любой задаче.

Файл принадлежит вам: программа создаёт его один раз и больше никогда не перезаписывает и не создаёт заново. Правьте и удаляйте строки свободно.

## Что сюда писать

- Как запускать, собирать и тестировать проект (точные команды).
- Какие проверки обязательны, прежде чем работа считается сделанной.
- Соглашения об именах, структуре папок и стиле кода.
- Всё, что вы хотели бы повторять в каждой задаче.

## Как это работает

- Файл лежит в `.quorel/rules.md` в корне рабочей папки.
- Файл читается целиком: пустые строки и то, что к проекту не относится, лучше не оставлять — это лишний текст в каждом запросе.
- Строки, похожие на попытку переписать инструкции ассистента, в запрос не попадают.

## Правила проекта

)";

}  // namespace

std::string_view RulesSeed() { return kSeed; }

base::Result<> EnsureRulesSeed(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / kRulesFile;
  std::error_code ec;
  (void)std::filesystem::symlink_status(path, ec);
  // The look-up does not follow a final symlink, so even a dangling link counts as present and is
  // left alone.
  if (!ec) return {};
  if (ec != std::errc::no_such_file_or_directory) {
    return base::Fail("stat {}: {}", path.string(), ec.message());
  }
  std::filesystem::create_directories(folder, ec);
  if (ec) return base::Fail("mkdir {}: {}", folder.string(), ec.message());
  // O_EXCL: a file the user creates meanwhile is never replaced.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Something created the file between the look-up and the open; that is the wanted state and
    // not an error.
    if (errno == EEXIST) return {};
    return base::Fail("write {}: {}", path.string(), std::strerror(errno));
  }
  // One write may take fewer bytes than asked, so the loop goes on from the count so far.
  size_t written = 0;
  while (written < kSeed.size()) {
    const ssize_t n = ::write(fd, kSeed.data() + written, kSeed.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close and unlink can overwrite errno before the message is built.
      const int err = errno;
      ::close(fd);
      // A half-written seed is removed so the next start writes it whole.
      ::unlink(path.c_str());
      return base::Fail("write {}: {}", path.string(), std::strerror(err));
    }
    written += static_cast<size_t>(n);
  }
  // Closing can still report a failed write, so it is checked like one.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return base::Fail("write {}: {}", path.string(), std::strerror(err));
  }
  return {};
}

}  // namespace quorel::agent
