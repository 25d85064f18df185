// TLS for the local test servers: a certificate authority made for one test with a
// server certificate it signed (written as PEM files, as a user's CA bundle would be),
// and the server side of a TLS connection over an accepted socket.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;

namespace korvane::testing {

struct TestCertificates {
  std::filesystem::path ca_cert;      // the authority's certificate: what a CA bundle names
  std::filesystem::path server_cert;  // signed by it, for the names given
  std::filesystem::path server_key;
};

// A new authority and a server certificate for `dns_names` and 127.0.0.1, in `dir`.
TestCertificates make_test_certificates(const std::filesystem::path& dir, const std::vector<std::string>& dns_names);

// One accepted connection, plain or TLS: what the servers read and write through.
class Stream {
 public:
  Stream(int fd, ssl_st* ssl) : fd_(fd), ssl_(ssl) {}
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ssize_t receive(char* buffer, size_t size);
  bool send_all(std::string_view bytes);
  // Ends what this side sends (close_notify for TLS); the socket stays the caller's.
  void finish_sending();
  // Bytes already decrypted and waiting: readable although the socket may not poll so.
  bool has_buffered() const;
  int fd() const { return fd_; }

 private:
  int fd_;
  ssl_st* ssl_;
};

// The server side of TLS with one certificate and key.
class TlsServer {
 public:
  explicit TlsServer(const TestCertificates& certificates);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;
  // The handshake over `fd`; none when it fails (a client that does not trust us).
  std::unique_ptr<Stream> accept(int fd) const;

 private:
  ssl_ctx_st* context_ = nullptr;
};

}  // namespace korvane::testing
