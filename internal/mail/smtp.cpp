/*
 * Delivers one letter over SMTP with libcurl and turns a failure into a Russian message naming the
 * protocol step that broke. Send checks the settings and addresses, builds the whole letter in
 * memory and runs a single blocking transfer. During it three callbacks share one Exchange: the
 * trace callback records the step and the server's last reply, the read callback hands out the
 * letter, and the progress callback stops the transfer once the context is done. If the transfer
 * fails, StepError reads that record together with libcurl's result code. Test goes the same way
 * with a fixed letter.
 */
#include "internal/mail/smtp.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "internal/base/curl_handles.h"
#include "internal/base/text.h"
#include "internal/mail/message.h"

namespace quorel::mail {
namespace {

using base::curl::GlobalInit;

// The protocol step a send had reached, read from libcurl's trace.
enum class Step { kConnect, kGreeting, kHello, kStartTls, kAuth, kMail, kRcpt, kData, kBody, kEnd };

// Written by callbacks that libcurl runs inside curl_easy_perform, on the thread that called Send,
// so it needs no lock.
struct Exchange {
  const base::Context* ctx = nullptr;
  Step step = Step::kConnect;
  std::string last_reply;       // the server's last line
  bool reply_failed = false;    // that line was a 4xx/5xx answer
  bool auth_offered = false;    // in the last EHLO answer
  size_t rcpt_sent = 0;         // RCPT commands sent
  std::string message;          // the letter
  size_t offset = 0;            // bytes of it handed to libcurl
  bool no_auth = false;         // the read was stopped: the server offered no AUTH
  bool quitting = false;        // QUIT sent: later answers say nothing of the failure
};

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::EqualFoldAscii(s.substr(0, prefix.size()), prefix);
}

std::string_view TrimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Follows the commands and answers without keeping anything secret: the
// AUTH line (which carries the credentials) is only classified.
int OnTrace(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line = TrimLine(std::string_view(data, size));
  // Anything after QUIT is ignored, so the goodbye answer cannot replace the reply that explains
  // the failure.
  if (ex->quitting) return 0;
  if (type == CURLINFO_HEADER_IN) {
    if (ex->step == Step::kConnect) ex->step = Step::kGreeting;
    // The reply may end up in an error text, hence the conversion to valid UTF-8. In a multi-line
    // answer each line overwrites the one before.
    ex->last_reply = base::ToValidUtf8(line);
    ex->reply_failed = !line.empty() && (line[0] == '4' || line[0] == '5');
    // Skips the code and its separator: "250-AUTH PLAIN LOGIN" leaves "AUTH PLAIN LOGIN". "AUTH="
    // is an older spelling some servers still send.
    if (ex->step == Step::kHello && line.size() > 4) {
      std::string_view ext = line.substr(4);
      if (StartsWithFold(ext, "AUTH ") || StartsWithFold(ext, "AUTH=")) ex->auth_offered = true;
    }
  } else if (type == CURLINFO_HEADER_OUT) {
    if (StartsWithFold(line, "EHLO") || StartsWithFold(line, "HELO")) {
      ex->step = Step::kHello;
      // After STARTTLS the client greets again and the server may list other extensions, so only
      // the latest list counts.
      ex->auth_offered = false;
    } else if (StartsWithFold(line, "STARTTLS")) {
      ex->step = Step::kStartTls;
    } else if (StartsWithFold(line, "AUTH")) {
      ex->step = Step::kAuth;
    } else if (StartsWithFold(line, "MAIL FROM")) {
      ex->step = Step::kMail;
    } else if (StartsWithFold(line, "RCPT TO")) {
      ex->step = Step::kRcpt;
      ++ex->rcpt_sent;
    } else if (StartsWithFold(line, "DATA")) {
      ex->step = Step::kData;
    } else if (StartsWithFold(line, "QUIT")) {
      ex->quitting = true;
      return 0;
    }
    // A new command clears the earlier verdict; otherwise a refused EHLO followed by HELO would be
    // blamed for a later, unrelated failure.
    ex->reply_failed = false;
  }
  return 0;
}

size_t OnRead(char* buffer, size_t size, size_t nitems, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (!ex->auth_offered) {
    // libcurl goes on without a login when the server offers none; the letter
    // is not sent that way.
    ex->no_auth = true;
    return CURL_READFUNC_ABORT;
  }
  ex->step = Step::kBody;
  // offset never passes the letter's size, so the subtraction cannot wrap. With a 2000-byte buffer
  // a 5000-byte letter goes out as 2000, 2000, 1000, and a further call gives 0, which tells
  // libcurl the data has ended.
  const size_t n = std::min(size * nitems, ex->message.size() - ex->offset);
  std::memcpy(buffer, ex->message.data() + ex->offset, n);
  ex->offset += n;
  if (n == 0) ex->step = Step::kEnd;
  return n;
}

// A nonzero result makes libcurl give up with CURLE_ABORTED_BY_CALLBACK. OnRead's abort yields the
// same code, so StepError also asks the context before it reports a cancellation.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  return ex->ctx->Done() ? 1 : 0;
}

// An IPv6 literal needs brackets to keep its colons apart from the port's: "::1" with port 25
// becomes "[::1]:25".
std::string DialAddress(const Config& cfg) {
  if (cfg.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", cfg.host, cfg.port);
  return fmt::format("{}:{}", cfg.host, cfg.port);
}

base::Error StepError(const Exchange& ex, CURLcode code, const char* errbuf, bool implicit_tls,
                      const std::string& address, const std::vector<std::string>& recipients,
                      bool connected, bool tls_ready) {
  std::string why = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code);
  // The server's own refusal says more than libcurl's general text, and a cancellation in turn
  // outranks both.
  if (ex.reply_failed && !ex.last_reply.empty()) why = ex.last_reply;
  if (code == CURLE_ABORTED_BY_CALLBACK && ex.ctx->Done()) why = "отменено";
  // Tested before the step, because OnRead stops without advancing it and the switch would blame
  // the last command sent.
  if (ex.no_auth) {
    return base::MakeError("авторизация не удалась — проверьте e-mail и пароль: {}",
                           "сервер не предлагает AUTH");
  }
  // With implicit TLS the handshake comes before any SMTP line, so its failure counts as a failed
  // connection. A failed STARTTLS handshake does not: the server had already answered by then.
  if (!connected || (implicit_tls && !tls_ready) || code == CURLE_COULDNT_RESOLVE_HOST) {
    return base::MakeError("не удалось подключиться к {}: {}", address, why);
  }
  // When the server lacks STARTTLS the last command was EHLO, so without this branch the switch
  // would report a failed greeting.
  if (code == CURLE_USE_SSL_FAILED) {
    return base::MakeError(
        "не удалось включить шифрование (STARTTLS): {}",
        "сервер не предлагает STARTTLS, без шифрования пароль и письмо не отправляются");
  }
  switch (ex.step) {
    case Step::kConnect:
    case Step::kGreeting:
    case Step::kHello:
      return base::MakeError("SMTP-приветствие не удалось: {}", why);
    case Step::kStartTls:
      return base::MakeError("не удалось включить шифрование (STARTTLS): {}", why);
    case Step::kAuth:
      return base::MakeError("авторизация не удалась — проверьте e-mail и пароль: {}", why);
    case Step::kMail:
      return base::MakeError("не удалось указать отправителя: {}", why);
    case Step::kRcpt: {
      // libcurl waits for each RCPT answer before sending the next, so the last one sent is the
      // one refused: rcpt_sent 2 means recipients[1].
      const size_t i = ex.rcpt_sent == 0 ? 0 : ex.rcpt_sent - 1;
      return base::MakeError("получатель {} отклонён: {}",
                             i < recipients.size() ? recipients[i] : std::string(), why);
    }
    case Step::kData:
      return base::MakeError("не удалось начать передачу письма: {}", why);
    case Step::kBody:
      return base::MakeError("ошибка записи письма: {}", why);
    case Step::kEnd:
      return base::MakeError("ошибка завершения письма: {}", why);
  }
  return base::MakeError("{}", why);
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (base::EqualFoldAscii(host, "localhost")) return true;
  const std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

base::Result<> Send(const base::Context& ctx, Config cfg, const std::vector<std::string>& to,
                    std::string_view subject, std::string_view body, const SendOptions& options) {
  QUOREL_RETURN_IF_ERROR(cfg.Valid());
  const std::vector<std::string> recipients = CleanAddrs(to);
  if (recipients.empty()) return base::Fail("нет адресов получателя");
  QUOREL_RETURN_IF_ERROR(CheckAddress(cfg.from));
  // Every address is checked before any connection is made, since it goes both into a RCPT command
  // and into the To header.
  for (const std::string& r : recipients) QUOREL_RETURN_IF_ERROR(CheckAddress(r));

  GlobalInit();
  base::curl::Easy curl(curl_easy_init());
  if (!curl) return base::Fail(base::kInternal, "curl_easy_init failed");
  CURL* c = curl.get();

  const std::string address = DialAddress(cfg);
  // Port 465 means TLS from the first byte even when cfg.secure is false; port 587 without it
  // gives "smtp" and an upgrade by STARTTLS. The URL's path, "localhost", is the name sent in
  // EHLO.
  const bool implicit_tls = cfg.secure || cfg.port == 465;
  const std::string url =
      fmt::format("{}://{}/localhost", implicit_tls ? "smtps" : "smtp", address);

  Exchange ex;
  ex.ctx = &ctx;
  ex.message = BuildMessage(cfg, recipients, subject, body, std::chrono::system_clock::now());

  // Kept in the order of recipients, which StepError relies on to name the refused one. libcurl
  // does not copy lists, so this one must outlive the transfer.
  base::curl::List rcpt;
  for (const std::string& r : recipients) {
    rcpt.reset(curl_slist_append(rcpt.release(), r.c_str()));
  }
  base::curl::List resolve;
  for (const std::string& r : options.resolve) {
    resolve.reset(curl_slist_append(resolve.release(), r.c_str()));
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string from = cfg.from;

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // STARTTLS is required unless the server is this machine.
  curl_easy_setopt(c, CURLOPT_USE_SSL,
                   static_cast<long>(IsLoopbackHost(cfg.host) ? CURLUSESSL_TRY : CURLUSESSL_ALL));
  if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
  if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         options.connect_timeout)
                                         .count()));
  // Limits the whole exchange, connecting included; libcurl takes 0 as no limit.
  curl_easy_setopt(
      c, CURLOPT_TIMEOUT_MS,
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout)
                            .count()));
  curl_easy_setopt(c, CURLOPT_USERNAME, cfg.user.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, cfg.pass.c_str());
  curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, &OnRead);
  curl_easy_setopt(c, CURLOPT_READDATA, &ex);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(ex.message.size()));
  // OnTrace is called only in verbose mode; without it no step would be recorded, auth_offered
  // would stay false and OnRead would refuse every letter.
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, &OnTrace);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &ex);
  // libcurl skips the progress callback unless this is 0, and cancelling the context would then
  // have no effect.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);

  const CURLcode code = curl_easy_perform(c);
  if (code == CURLE_OK) return base::Ok();
  // Each time stays 0 when its phase was not completed, which is how StepError learns whether the
  // connection and TLS were up.
  curl_off_t connect_us = 0, tls_us = 0;
  curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connect_us);
  curl_easy_getinfo(c, CURLINFO_APPCONNECT_TIME_T, &tls_us);
  return StepError(ex, code, errbuf, implicit_tls, address, recipients, connect_us > 0,
                   tls_us > 0);
}

base::Result<> Test(const base::Context& ctx, Config cfg, std::string_view to,
                    const SendOptions& options) {
  std::string addr(base::TrimSpace(to));
  // An empty `to` sends the letter to the sender itself, or to the login name when there is no
  // sender. The choice is made before cfg is moved from.
  if (addr.empty()) addr = !cfg.from.empty() ? cfg.from : cfg.user;
  return Send(ctx, std::move(cfg), {addr}, "Проверка почты quorel",
              "Если вы видите это письмо — почта настроена правильно.\n\n— quorel", options);
}

}  // namespace quorel::mail
