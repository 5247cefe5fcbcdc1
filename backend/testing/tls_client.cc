/*
 * Gives tests a self-signed certificate on disk and a blocking TLS client for loopback. The
 * constructor does all the connecting, and ssl_ is set only after a finished handshake, so a null
 * ssl_ stands for every earlier failure and makes the other calls return empty or false. Responses
 * are cut out of the stream by ReadResponseFrom, with buf_ carrying leftover bytes from one read
 * to the next.
 */
#include "backend/testing/tls_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "backend/testing/support.h"

namespace scribbet::integration {

namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

bool MakeCertificate(const std::string& certFile, const std::string& keyFile,
                     const std::string& commonName) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return false;
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from an hour ago to a day ahead, 25 hours in all, so a clock slightly behind this one
  // still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_ASC,
      reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return false;
  std::unique_ptr<FILE, FileCloser> c(std::fopen(certFile.c_str(), "w"));
  std::unique_ptr<FILE, FileCloser> k(std::fopen(keyFile.c_str(), "w"));
  return c && k && PEM_write_X509(c.get(), cert.get()) == 1 &&
         PEM_write_PrivateKey(k.get(), key.get(), nullptr, nullptr, 0, nullptr,
                              nullptr) == 1;
}

TlsConn::TlsConn(int port, int maxVersion) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return;
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (ctx_ == nullptr) return;
  if (maxVersion != 0) {
    // Old versions are offered for the server to refuse, not refused here.
    SSL_CTX_set_security_level(ctx_, 0);
    SSL_CTX_set_min_proto_version(ctx_, 0);
    SSL_CTX_set_max_proto_version(ctx_, maxVersion);
  }
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd_);
  // A failed handshake leaves ssl_ null, with ctx_ and fd_ left to the destructor. Clearing the
  // error queue keeps these errors from being taken for those of a later OpenSSL call on this
  // thread.
  if (SSL_connect(ssl) != 1) {
    ERR_clear_error();
    SSL_free(ssl);
    return;
  }
  ssl_ = ssl;
}

TlsConn::~TlsConn() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  // SSL_set_fd leaves the descriptor with the caller, so SSL_free has not closed it.
  if (fd_ >= 0) ::close(fd_);
}

std::string TlsConn::PeerName() const {
  if (ssl_ == nullptr) return {};
  X509* cert = SSL_get1_peer_certificate(ssl_);
  if (cert == nullptr) return {};
  // Zeroed so that a subject without a common name gives an empty string; names over 255 bytes are
  // cut.
  char cn[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn,
                            sizeof cn);
  X509_free(cert);
  return cn;
}

std::string TlsConn::Version() const {
  return ssl_ != nullptr ? SSL_get_version(ssl_) : "";
}

bool TlsConn::Send(std::string_view bytes) {
  size_t n = 0;
  return ssl_ != nullptr &&
         SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n) == 1 &&
         n == bytes.size();
}

std::string TlsConn::ReadResponse(std::chrono::milliseconds timeout) {
  if (ssl_ == nullptr) return {};
  return ReadResponseFrom(buf_, timeout, [this](char* out, size_t size, int ms) {
    // Bytes already decrypted sit inside OpenSSL, where poll cannot see them; polling then could
    // wait out ms with data at hand.
    if (SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) return ssize_t{-1};
    }
    size_t n = 0;
    // A failed read, be it an orderly close or an error, counts as the end of the stream.
    if (SSL_read_ex(ssl_, out, size, &n) != 1) {
      ERR_clear_error();
      return ssize_t{0};
    }
    return static_cast<ssize_t>(n);
  });
}

}  // namespace scribbet::integration
