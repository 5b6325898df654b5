/*
 * Generates three P-256 keys, makes a self-signed authority certificate, a server certificate that
 * authority signs and a self-signed stranger certificate, and writes all five PEM files into one
 * folder made by mkdtemp. make_cert builds each certificate from the small helpers, and
 * make_test_ca calls it in order: the authority comes first, because the server certificate needs
 * it as issuer. test_ca() keeps the result in a function-local static, whose destructor deletes
 * the files and the folder.
 */
#pragma once
// A certificate authority made at test time, and a server certificate it
// signed for 127.0.0.1 and localhost, written as PEM files to a fresh
// temporary folder. One per test process: the first call of test_ca() makes
// it and points SSL_CERT_FILE at its certificate, so every TLS client in
// the process trusts it (and nothing else).
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace pavix::testing {

// Holder's destructor finds the folder by cutting ca_file at its last slash, so all five files
// must stay in the same folder.
struct TestCa {
  std::string ca_file;             // the authority's certificate
  std::string cert_file;           // the server's certificate
  std::string key_file;            // the server's private key
  std::string stranger_cert_file;  // self-signed, trusted by no one
  std::string stranger_key_file;
};

namespace test_ca_detail {

// These deleters free the OpenSSL objects and close files even when check throws partway through.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct FileClose {
  void operator()(FILE* p) const { std::fclose(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using File = std::unique_ptr<FILE, FileClose>;

// Any failed step throws, so a broken setup fails the first call of test_ca() rather than leaving
// a half-made authority in use.
inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

// The context names both issuer and subject, which the "hash" and "keyid:always" values need in
// order to be computed from their keys.
inline void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// issuer/issuer_key null: self-signed.
inline Cert make_cert(const char* common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                      long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // Extensions are only allowed in version 3 certificates.
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // The certificate is valid from one hour before now until 7 * 24 * 3600 = 604800 seconds after
  // now.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // With no issuer, the certificate names and signs itself.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer) {
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // The issuer key is used whenever it is given, so issuer and issuer_key must be passed together.
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

inline void write_cert(const std::string& path, X509* cert) {
  File f(std::fopen(path.c_str(), "w"));
  check(f && PEM_write_X509(f.get(), cert) == 1, "write certificate");
}

inline void write_key(const std::string& path, EVP_PKEY* key) {
  File f(std::fopen(path.c_str(), "w"));
  // The null cipher writes the key unencrypted, so servers can load it without a passphrase.
  check(f && PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "write key");
}

inline TestCa make_test_ca() {
  char dir_template[] = "/tmp/pavix-test-ca-XXXXXX";
  // mkdtemp fills in the XXXXXX in place, so dir_template holds the real path afterwards.
  check(::mkdtemp(dir_template) != nullptr, "mkdtemp");
  const std::string dir = dir_template;
  Pkey ca_key(EVP_EC_gen("P-256"));
  Pkey server_key(EVP_EC_gen("P-256"));
  Pkey stranger_key(EVP_EC_gen("P-256"));
  check(ca_key && server_key && stranger_key, "key generation");
  Cert ca = make_cert("pavix test CA", ca_key.get(), nullptr, nullptr, 1);
  Cert server = make_cert("127.0.0.1", server_key.get(), ca.get(), ca_key.get(), 2);
  // The stranger carries the server's name but has no chain to the authority, so a verifying
  // client rejects it.
  Cert stranger = make_cert("127.0.0.1", stranger_key.get(), nullptr, nullptr, 3);
  TestCa out{dir + "/ca.pem", dir + "/server.pem", dir + "/server-key.pem", dir + "/stranger.pem",
             dir + "/stranger-key.pem"};
  write_cert(out.ca_file, ca.get());
  write_cert(out.cert_file, server.get());
  write_key(out.key_file, server_key.get());
  write_cert(out.stranger_cert_file, stranger.get());
  write_key(out.stranger_key_file, stranger_key.get());
  ::setenv("SSL_CERT_FILE", out.ca_file.c_str(), 1);
  return out;
}

}  // namespace test_ca_detail

// The static is initialised once. If make_test_ca throws, it stays uninitialised and the next call
// tries again.
inline const TestCa& test_ca() {
  // Removes the files when the process ends.
  struct Holder {
    TestCa ca = test_ca_detail::make_test_ca();
    ~Holder() {
      for (const auto* file : {&ca.ca_file, &ca.cert_file, &ca.key_file, &ca.stranger_cert_file,
                               &ca.stranger_key_file}) {
        ::unlink(file->c_str());
      }
      ::rmdir(ca.ca_file.substr(0, ca.ca_file.rfind('/')).c_str());
    }
  };
  static const Holder holder;
  return holder.ca;
}

}  // namespace pavix::testing
