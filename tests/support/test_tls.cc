/*
 * Makes a certificate authority and a server certificate for one test with OpenSSL, writes them as
 * PEM files, and serves TLS with them. make_test_certificates must run first, since TlsServer's
 * constructor loads the server's certificate and key from those files. TlsServer::accept runs the
 * handshake over a socket the caller accepted and wraps it in a Stream, which gives plain and TLS
 * connections one interface and owns only its SSL object, never the socket.
 */
#include "support/test_tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace korvane::testing {
namespace {

// Deleters for unique_ptr, so keys and certificates are freed on every exit, including the
// exceptions require throws.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  // The context names issuer and subject so values such as "hash" and "keyid:always" can be taken
  // from their keys; X509_add_ext stores a copy, hence the free below.
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  require(extension != nullptr, "extension");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for `common_name` with `key`, signed by `issuer` with `issuer_key` (itself
// when none is given).
Cert make_certificate(const std::string& common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                      const std::vector<std::pair<int, std::string>>& extensions, long serial) {
  Cert cert(X509_new());
  require(cert != nullptr, "new certificate");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour in the past to a week ahead, so a clock a little behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("korvane tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  for (const auto& [nid, value] : extensions) add_extension(cert.get(), signer, nid, value);
  require(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  require(file != nullptr, "open a PEM file");
  // A certificate when one is given, otherwise the key, written with no cipher and so unencrypted.
  const bool ok = cert != nullptr ? PEM_write_X509(file, cert) == 1
                                  : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(file);
  require(ok, "write a PEM file");
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& dir, const std::vector<std::string>& dns_names) {
  std::filesystem::create_directories(dir);
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  require(ca_key && server_key, "keys");
  Cert ca = make_certificate("korvane test authority", ca_key.get(), nullptr, nullptr,
                             {{NID_basic_constraints, "critical,CA:TRUE"},
                              {NID_key_usage, "critical,keyCertSign,cRLSign"},
                              {NID_subject_key_identifier, "hash"}},
                             1);
  std::string names = "IP:127.0.0.1";
  for (const std::string& name : dns_names) names += ",DNS:" + name;
  Cert server = make_certificate(dns_names.empty() ? "127.0.0.1" : dns_names.front(), server_key.get(), ca.get(),
                                 ca_key.get(),
                                 {{NID_basic_constraints, "critical,CA:FALSE"},
                                  {NID_key_usage, "critical,digitalSignature"},
                                  {NID_ext_key_usage, "serverAuth"},
                                  {NID_subject_key_identifier, "hash"},
                                  {NID_authority_key_identifier, "keyid:always"},
                                  {NID_subject_alt_name, names}},
                                 2);
  TestCertificates files{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  write_pem(files.ca_cert, ca.get(), nullptr);
  write_pem(files.server_cert, server.get(), nullptr);
  write_pem(files.server_key, nullptr, server_key.get());
  return files;
}

// Frees the TLS state only; the socket is closed by whoever opened it.
Stream::~Stream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

ssize_t Stream::receive(char* buffer, size_t size) {
  if (ssl_ == nullptr) {
    for (;;) {
      const ssize_t got = ::recv(fd_, buffer, size, 0);
      // A signal that interrupts recv is retried, not reported; 0 still means the peer closed.
      if (got < 0 && errno == EINTR) continue;
      return got;
    }
  }
  const int got = SSL_read(ssl_, buffer, static_cast<int>(size));
  // A close_notify from the peer reads as 0, like a plain end of stream; every other failure is
  // -1.
  return got > 0 ? got : (SSL_get_error(ssl_, got) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
}

bool Stream::send_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = 0;
    if (ssl_ == nullptr) {
      sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
    } else {
      sent = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    }
    // Partial writes are followed by the rest; any error, or a write of zero, ends the loop with
    // false.
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

void Stream::finish_sending() {
  // close_notify goes out first, then the socket's write half closes so the peer reads an end of
  // stream.
  if (ssl_ != nullptr) SSL_shutdown(ssl_);
  ::shutdown(fd_, SHUT_WR);
}

// Bytes SSL_read has decrypted but not handed out yet; poll on the socket cannot see them.
bool Stream::has_buffered() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }

TlsServer::TlsServer(const TestCertificates& certificates) {
  // A TLS write to a client that went away raises SIGPIPE (the socket is not ours to send
  // with MSG_NOSIGNAL): the write must fail instead.
  ::signal(SIGPIPE, SIG_IGN);
  context_ = SSL_CTX_new(TLS_server_method());
  require(context_ != nullptr, "TLS context");
  // Only the server's own certificate and key are loaded, from the PEM files written by
  // make_test_certificates.
  require(SSL_CTX_use_certificate_file(context_, certificates.server_cert.c_str(), SSL_FILETYPE_PEM) == 1 &&
              SSL_CTX_use_PrivateKey_file(context_, certificates.server_key.c_str(), SSL_FILETYPE_PEM) == 1,
          "server certificate");
}

TlsServer::~TlsServer() { SSL_CTX_free(context_); }

std::unique_ptr<Stream> TlsServer::accept(int fd) const {
  SSL* ssl = SSL_new(context_);
  if (ssl == nullptr) return nullptr;
  SSL_set_fd(ssl, fd);
  // On failure the error queue is cleared so it does not show up in later OpenSSL calls on this
  // thread, and the socket stays with the caller.
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    SSL_free(ssl);
    return nullptr;
  }
  return std::make_unique<Stream>(fd, ssl);
}

}  // namespace korvane::testing
