#pragma once
// Sending plain-text letters through an SMTP server with libcurl: implicit TLS
// on port 465 or with `secure`, STARTTLS otherwise, certificates and host
// names verified, AUTH PLAIN. Credentials and the letter never travel
// unencrypted to a host that is not this machine. Each send has its own
// connection; sends may run at once from any thread.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/mail/config.h"

namespace quorel::mail {

struct SendOptions {
  base::Duration connect_timeout = std::chrono::seconds(20);
  // The whole exchange of one letter, connection included.
  base::Duration timeout = std::chrono::seconds(60);
  // A CA bundle to trust instead of the system's (tests).
  std::string ca_file{};
  // "host:port:address" entries that pin a name to an address (tests).
  std::vector<std::string> resolve{};
};

// Whether `host` names this machine: "localhost", an address of 127.0.0.0/8
// or ::1. Only then may a server that does not offer STARTTLS be used.
bool IsLoopbackHost(std::string_view host);

// Sends one letter to the recipients (trimmed, blanks dropped). Errors carry
// the step that failed, in Russian: "нет адресов получателя", "не удалось
// подключиться к …", "SMTP-приветствие не удалось: …", "не удалось включить
// шифрование (STARTTLS): …", "авторизация не удалась — проверьте e-mail и
// пароль: …", "не удалось указать отправителя: …", "получатель … отклонён: …",
// "не удалось начать передачу письма: …", "ошибка записи письма: …",
// "ошибка завершения письма: …". Nothing is retried.
base::Result<> Send(const base::Context& ctx, Config cfg, const std::vector<std::string>& recipients,
                    std::string_view subject, std::string_view body,
                    const SendOptions& options = {});

// The check letter "Проверка почты quorel" to `to`, or to the sender's own
// address when `to` is blank.
base::Result<> Test(const base::Context& ctx, Config cfg, std::string_view to,
                    const SendOptions& options = {});

}  // namespace quorel::mail
