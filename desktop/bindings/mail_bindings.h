#pragma once
// The page's mail operations: reading and storing the SMTP settings (the
// password never goes back to the page), a check letter with settings not yet
// stored, and a plain-text letter with the stored ones.

#include <functional>

#include "desktop/bindings/bindings.h"
#include "internal/mail/config.h"
#include "internal/mail/smtp.h"

namespace quorel::desktop {

// Where the settings live and how letters go out, asked on every call (the
// workspace root may change while the program runs).
struct MailSetup {
  mail::Storage storage{};
  mail::SendOptions send{};
};
using MailSetupSource = std::function<MailSetup()>;

// Adds SmtpGet, SmtpUpdate, SmtpTest and SendMail.
void RegisterMailBindings(Bindings& b, MailSetupSource setup);

}  // namespace quorel::desktop
