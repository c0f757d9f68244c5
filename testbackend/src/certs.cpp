/*
 * Builds a throwaway TLS setup for the test backend. generateCerts makes two P-256 keys, a
 * self-signed CA certificate and a "localhost" server certificate signed by that CA, then writes
 * them as PEM files. makeCert sets the serial, validity, names and extensions (each through
 * addExt) and signs; any failing step gives a null certificate, which generateCerts turns into an
 * error. writePEM wraps each file: open, set mode, run the writer callback, close.
 */
#include <algorithm>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "testbackend/testbackend.h"

namespace testbackend {

using common::Error;
using common::fail;

namespace {

// Lets unique_ptr release an OpenSSL object through its own free function, named as a template
// argument so no deleter is stored per pointer.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;

PKey newKey() { return PKey(EVP_EC_gen("P-256")); }

// Giving the context both issuer and subject lets values like "hash" and "keyid" be computed from
// the subject's key and the issuer's key identifier; returns false if the value cannot be parsed
// or added.
bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

Cert makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, bool ca, std::chrono::seconds from,
              std::chrono::seconds to) {
  Cert c(X509_new());
  if (!c) return nullptr;
  // Version field 2 encodes X.509 v3, which the extensions below require.
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 16-byte serial positive, so its DER integer needs no extra
  // leading zero octet.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), static_cast<long>(from.count()));
  X509_gmtime_adj(X509_getm_notAfter(c.get()), static_cast<long>(to.count()));
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // With no issuer the certificate names itself as issuer and is signed with its own key, as the
  // CA is.
  X509* iss = issuer ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(iss));
  bool ok = true;
  if (ca) {
    ok = ok && addExt(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && addExt(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    ok = ok && addExt(c.get(), iss, NID_subject_key_identifier, "hash");
  } else {
    ok = ok && addExt(c.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && addExt(c.get(), iss, NID_key_usage, "critical,digitalSignature");
    ok = ok && addExt(c.get(), iss, NID_ext_key_usage, "serverAuth");
    ok = ok && addExt(c.get(), iss, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    // "keyid" copies the issuer's subject key identifier, so the CA must carry one; the CA branch
    // adds it as "hash".
    ok = ok && addExt(c.get(), iss, NID_authority_key_identifier, "keyid");
  }
  if (!ok || X509_sign(c.get(), issuerKey ? issuerKey : key, EVP_sha256()) <= 0) return nullptr;
  return c;
}

Status writePEM(const std::string& path, mode_t mode, const std::function<bool(FILE*)>& write) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return fail(common::systemError("open " + path, errno));
  ::fchmod(fileno(f), mode);
  bool ok = write(f);
  // fclose can fail while flushing buffered data, so its result counts as well as the writer's.
  if (std::fclose(f) != 0 || !ok) return fail(Error("write " + path + " failed"));
  return {};
}

}  // namespace

Result<Certs> generateCerts(const std::string& dir, const CertOptions& opts) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(Error("mkdir " + dir + ": " + ec.message()));
  PKey caKey = newKey(), srvKey = newKey();
  if (!caKey || !srvKey) return fail("key generation failed");
  // The CA is older than any server certificate it signs, as a real one is:
  // only the server certificate's window decides the clock-related failures.
  Cert ca = makeCert(caKey.get(), "tovek test CA", nullptr, nullptr, true,
                     std::min(std::chrono::seconds(-30LL * 24 * 3600), opts.notBefore - std::chrono::seconds(3600)),
                     std::chrono::seconds(20LL * 365 * 24 * 3600));
  // CA start example: the default notBefore of -2 days gives min(-30 days, -2 days - 1 h), which
  // is 30 days ago; a notBefore of -60 days gives 60 days and 1 hour ago.
  if (!ca) return fail("CA certificate creation failed");
  Cert srv = makeCert(srvKey.get(), "localhost", ca.get(), caKey.get(), false, opts.notBefore, opts.notAfter);
  if (!srv) return fail("server certificate creation failed");

  Certs out{dir, dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  if (auto st = writePEM(out.caFile, 0644, [&](FILE* f) { return PEM_write_X509(f, ca.get()) == 1; }); !st)
    return fail(st.error());
  // server.pem holds the server certificate followed by the CA certificate, so clients receive the
  // chain up to the ca.pem they trust.
  if (auto st = writePEM(out.certFile, 0644,
                         [&](FILE* f) { return PEM_write_X509(f, srv.get()) == 1 && PEM_write_X509(f, ca.get()) == 1; });
      !st)
    return fail(st.error());
  if (auto st = writePEM(out.keyFile, 0600,
                         [&](FILE* f) {
                           return PEM_write_PrivateKey(f, srvKey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
                         });
      !st)
    return fail(st.error());
  return out;
}

}  // namespace testbackend
