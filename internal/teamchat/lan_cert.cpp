/*
 * Makes a P-256 key and a self-signed X.509 certificate for it in memory with OpenSSL, and gives
 * both back as PEM text. The steps depend on one another: the key comes first, then the
 * certificate's fields and extensions, then the signature over them, then the PEM output. OpenSSL
 * objects sit in unique_ptr with small deleters, so an early return frees whatever exists by then.
 * A failing step returns an error that names the step.
 */
#include "internal/teamchat/lan_cert.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace quorel::teamchat {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};

// Reports the oldest queued OpenSSL error and empties the queue, so leftovers do not show up in a
// later failure on this thread. An empty queue leaves "unknown".
base::Error Ssl(std::string_view step) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return base::MakeError("teamchat: сертификат: {}: {}", step, buf);
}

// The BIO keeps owning the bytes, so they are copied out before it is freed.
std::string Drain(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// The certificate is both issuer and subject, as it signs itself. X509_add_ext stores a copy, so
// `ext` is still freed here.
bool AddExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

}  // namespace

base::Result<LANCertificate> NewLANCertificate(std::chrono::system_clock::time_point now) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
  if (!key) return Ssl("ключ");
  std::unique_ptr<X509, X509Free> cert(X509_new());
  // Version numbers count from zero: 2 means X.509 v3, which extensions require.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return Ssl("создание");

  std::unique_ptr<BIGNUM, BnFree> serial(BN_new());
  if (!serial || BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return Ssl("серийный номер");
  }
  time_t t = std::chrono::system_clock::to_time_t(now);
  // The early start keeps the certificate valid for a peer whose clock runs up to a day behind.
  if (X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -24 * 3600, &t) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), 1825, 0, &t) == nullptr) {
    return Ssl("срок");
  }
  // Points into the certificate, so adding the CN changes the subject directly; the issuer is
  // copied from it afterwards.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("quorel-lan"), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1) {
    return Ssl("имя");
  }
  if (!AddExt(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExt(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") ||
      !AddExt(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth")) {
    return Ssl("расширения");
  }
  // Signing comes after every field is set, because a later change would break the signature.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return Ssl("подпись");

  std::unique_ptr<BIO, BioFree> cert_bio(BIO_new(BIO_s_mem()));
  std::unique_ptr<BIO, BioFree> key_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1) {
    return Ssl("PEM сертификата");
  }
  if (PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
      1) {
    return Ssl("PEM ключа");
  }
  return LANCertificate{Drain(cert_bio.get()), Drain(key_bio.get())};
}

}  // namespace quorel::teamchat
