#pragma once

// TLS for the engine: the server's certificate and key, read from PEM files
// and read again on Reload. Set in Options::tls, the server speaks TLS 1.2
// or later on its port (a plain HTTP request there is answered with a
// redirect to https), adds Strict-Transport-Security to its answers, and
// marks its requests Request::tls.

#include <memory>
#include <mutex>
#include <string>

#include "backend/platform/base/error.h"

struct ssl_ctx_st;
struct ssl_st;

namespace scribbet::http {

class TlsConfig {
 public:
  // Reads the certificate chain and the key and checks that they match.
  // Fails with the file and the reason: "tls: certificate cert.pem: no
  // start line", "tls: key key.pem: ...", "tls: the key does not match the
  // certificate".
  static base::Result<std::shared_ptr<TlsConfig>> Load(std::string certFile,
                                                       std::string keyFile);
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  // Reads both files again: connections made from now on use what they
  // hold, open connections keep what they began with. A failure changes
  // nothing.
  base::Error Reload();

  // A TLS session of the current certificate on the connected,
  // non-blocking socket fd (which it does not close), to be freed with
  // SSL_free; null when OpenSSL gives none.
  ssl_st* NewSession(int fd);

 private:
  TlsConfig(std::string certFile, std::string keyFile);
  static base::Result<ssl_ctx_st*> makeContext(const std::string& certFile,
                                               const std::string& keyFile);

  const std::string certFile_;
  const std::string keyFile_;
  std::mutex mu_;  // guards ctx_
  ssl_ctx_st* ctx_ = nullptr;
};

}  // namespace scribbet::http
