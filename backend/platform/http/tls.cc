#include "backend/platform/http/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace scribbet::http {

namespace {

// Forward secrecy and authenticated encryption only; TLS 1.3 keeps
// OpenSSL's own list, which is that already.
constexpr const char* kTls12Ciphers =
    "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20";

// The first failure OpenSSL queued, the cause of those after it; the queue
// is emptied.
unsigned long FirstError() {
  unsigned long first = ERR_get_error();
  while (ERR_get_error() != 0) {
  }
  return first;
}

std::string Reason(unsigned long e) {
  if (e == 0) return "unknown failure";
  if (ERR_SYSTEM_ERROR(e)) return base::ErrnoDescription(ERR_GET_REASON(e));
  const char* why = ERR_reason_error_string(e);
  return why != nullptr ? why : "unknown failure";
}

std::string OpenSslReason() { return Reason(FirstError()); }

base::Error TlsError(std::string what) {
  return base::Error(base::ErrorKind::kInvalid, "tls: " + std::move(what));
}

// HTTP/1.1 is the one protocol spoken: offered, it is chosen; a client
// that offers only others goes on without one.
int SelectProtocol(SSL*, const unsigned char** out, unsigned char* outlen,
                   const unsigned char* in, unsigned int inlen, void*) {
  static constexpr unsigned char kHttp11[] = {'h', 't', 't', 'p', '/',
                                             '1', '.', '1'};
  for (unsigned int i = 0; i < inlen;) {
    unsigned int len = in[i];
    if (i + 1 + len > inlen) break;
    if (len == sizeof kHttp11 && std::memcmp(in + i + 1, kHttp11, len) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// The socket as OpenSSL reads and writes it: like its own socket BIO, but
// sending with MSG_NOSIGNAL, so that a peer gone raises no SIGPIPE (the
// process's disposition of it is not the engine's business).
int SocketWrite(BIO* b, const char* data, int len) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_write(b);
  }
  return static_cast<int>(n);
}

int SocketRead(BIO* b, char* out, int len) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(fd, out, static_cast<size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_read(b);
  }
  return static_cast<int>(n);
}

long SocketCtrl(BIO*, int cmd, long, void*) {
  // Writes go straight to the socket: there is nothing to flush.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int SocketCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket");
    BIO_meth_set_write(m, SocketWrite);
    BIO_meth_set_read(m, SocketRead);
    BIO_meth_set_ctrl(m, SocketCtrl);
    BIO_meth_set_create(m, SocketCreate);
    return m;
  }();
  return method;
}

}  // namespace

TlsConfig::TlsConfig(std::string certFile, std::string keyFile)
    : certFile_(std::move(certFile)), keyFile_(std::move(keyFile)) {}

TlsConfig::~TlsConfig() { SSL_CTX_free(ctx_); }

base::Result<ssl_ctx_st*> TlsConfig::makeContext(const std::string& certFile,
                                                 const std::string& keyFile) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return TlsError("context: " + OpenSslReason());
  // Older versions have known weaknesses; renegotiation and compression
  // are attacks more than features.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A peer that closes without close_notify simply ends the stream: HTTP
  // frames its own messages.
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                               SSL_OP_CIPHER_SERVER_PREFERENCE |
                               SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Writes may stop part-way on a full socket and go on from another
  // buffer; an idle connection gives its buffers back; a read takes what
  // the socket has, not one record at a time.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE |
                            SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_alpn_select_cb(ctx, SelectProtocol, nullptr);
  if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) {
    std::string why = OpenSslReason();
    SSL_CTX_free(ctx);
    return TlsError("ciphers: " + why);
  }
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
    std::string why = OpenSslReason();
    SSL_CTX_free(ctx);
    return TlsError("certificate " + certFile + ": " + why);
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) !=
          1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    unsigned long e = FirstError();
    SSL_CTX_free(ctx);
    if (ERR_GET_LIB(e) == ERR_LIB_X509 &&
        ERR_GET_REASON(e) == X509_R_KEY_VALUES_MISMATCH) {
      return TlsError("the key " + keyFile +
                      " does not match the certificate " + certFile);
    }
    return TlsError("key " + keyFile + ": " + Reason(e));
  }
  return ctx;
}

base::Result<std::shared_ptr<TlsConfig>> TlsConfig::Load(std::string certFile,
                                                         std::string keyFile) {
  base::Result<ssl_ctx_st*> ctx = makeContext(certFile, keyFile);
  if (!ctx.Ok()) return ctx.Err();
  std::shared_ptr<TlsConfig> c(
      new TlsConfig(std::move(certFile), std::move(keyFile)));
  c->ctx_ = *ctx;
  return c;
}

base::Error TlsConfig::Reload() {
  base::Result<ssl_ctx_st*> ctx = makeContext(certFile_, keyFile_);
  if (!ctx.Ok()) return ctx.Err();
  SSL_CTX* old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(ctx_, *ctx);
  }
  // Sessions made from it hold their own reference.
  SSL_CTX_free(old);
  return {};
}

ssl_st* TlsConfig::NewSession(int fd) {
  SSL* ssl;
  {
    std::lock_guard lock(mu_);
    ssl = SSL_new(ctx_);
  }
  if (ssl == nullptr) return nullptr;
  BIO* bio = BIO_new(SocketMethod());
  if (bio == nullptr) {
    SSL_free(ssl);
    ERR_clear_error();
    return nullptr;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  SSL_set_bio(ssl, bio, bio);  // the session owns it
  SSL_set_accept_state(ssl);
  return ssl;
}

}  // namespace scribbet::http
