#pragma once

// TLS for the tests: a throwaway certificate made in process, and
// a client that speaks TLS to loopback.

#include <chrono>
#include <string>
#include <string_view>

struct ssl_ctx_st;
struct ssl_st;

namespace scribbet::integration {

// Writes a new self-signed certificate for commonName, and its key, as PEM
// files certFile and keyFile. False when OpenSSL fails.
bool MakeCertificate(const std::string& certFile, const std::string& keyFile,
                     const std::string& commonName);

// A TLS connection to 127.0.0.1:port; ok() once the handshake is done.
// maxVersion bounds the versions it offers (TLS1_1_VERSION: too old).
class TlsConn {
 public:
  explicit TlsConn(int port, int maxVersion = 0);
  ~TlsConn();
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;
  bool ok() const { return ssl_ != nullptr; }
  // The common name of the certificate the server showed.
  std::string PeerName() const;
  // The protocol version agreed, as OpenSSL names it ("TLSv1.3").
  std::string Version() const;
  bool Send(std::string_view bytes);
  // Reads one whole HTTP response, or until the peer closes or timeout.
  std::string ReadResponse(std::chrono::milliseconds timeout =
                               std::chrono::seconds(5));

 private:
  int fd_ = -1;
  ssl_ctx_st* ctx_ = nullptr;
  ssl_st* ssl_ = nullptr;
  std::string buf_;
};

}  // namespace scribbet::integration
