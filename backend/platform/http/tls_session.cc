/*
 * Runs OpenSSL's calls for one connection without blocking and reports how far they got as a Step.
 * Handshake, Read and Write hand an unsuccessful result to failed(), which sorts it into a wait,
 * the peer's end or an errno. Write copies plaintext into stage_ and sent_ marks how much OpenSSL
 * has accepted, so the next call resumes there.
 */
#include "backend/platform/http/tls_session.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>

namespace scribbet::http::internal {

namespace {

// The most plaintext a record carries.
constexpr size_t kRecord = 16 * 1024;

}  // namespace

TlsSession::~TlsSession() { SSL_free(ssl_); }

TlsSession::Step TlsSession::failed(int rc) {
  Step st;
  // Saved first, before the OpenSSL calls below can change it.
  int err = errno;
  switch (SSL_get_error(ssl_, rc)) {
    case SSL_ERROR_WANT_READ:
      st.wait = Wait::kRead;
      return st;
    case SSL_ERROR_WANT_WRITE:
      st.wait = Wait::kWrite;
      return st;
    case SSL_ERROR_ZERO_RETURN:
      st.end = true;
      break;
    case SSL_ERROR_SYSCALL:
      // A failed send or receive; none at all is the peer's end.
      if (err == 0) {
        st.end = true;
      } else {
        st.err = err;
      }
      break;
    default:
      st.err = EPROTO;
      break;
  }
  // The session's thread queue must be empty for the next call on it.
  ERR_clear_error();
  return st;
}

TlsSession::Step TlsSession::Handshake() {
  int rc = SSL_do_handshake(ssl_);
  if (rc == 1) return {};
  return failed(rc);
}

TlsSession::Step TlsSession::Read(std::span<char> out) {
  size_t n = 0;
  int rc = SSL_read_ex(ssl_, out.data(), out.size(), &n);
  if (rc == 1) return Step{n};
  return failed(rc);
}

bool TlsSession::HasPending() const { return SSL_has_pending(ssl_) == 1; }

TlsSession::Step TlsSession::Write(
    std::span<const boost::asio::const_buffer> bufs) {
  Step st;
  size_t at = 0, skip = 0;  // the next byte of bufs to take
  for (;;) {
    // OpenSSL wants a stopped write retried with the same bytes, so the stage is refilled only
    // once empty. A call with no bufs just flushes.
    if (Flushed()) {
      stage_.clear();
      sent_ = 0;
      // Pieces of 200 and 20000 bytes go out as 200 + 16184, then 3816.
      while (at < bufs.size() && stage_.size() < kRecord) {
        const auto* p = static_cast<const char*>(bufs[at].data()) + skip;
        size_t take =
            std::min(bufs[at].size() - skip, kRecord - stage_.size());
        stage_.append(p, take);
        st.n += take;
        skip += take;
        if (skip == bufs[at].size()) {
          ++at;
          skip = 0;
        }
      }
      if (stage_.empty()) return st;
    }
    size_t w = 0;
    int rc = SSL_write_ex(ssl_, stage_.data() + sent_, stage_.size() - sent_,
                          &w);
    if (rc == 1) {
      sent_ += w;
      continue;
    }
    Step f = failed(rc);
    // Counts staged bytes too: the caller must not pass them again.
    f.n = st.n;
    return f;
  }
}

void TlsSession::Shutdown() {
  if (SSL_shutdown(ssl_) < 0) ERR_clear_error();
}

void TlsSession::Release() {
  if (Flushed()) {
    // Swapped, as clear() would keep the capacity.
    std::string().swap(stage_);
    sent_ = 0;
  }
}

}  // namespace scribbet::http::internal
