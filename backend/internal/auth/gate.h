#pragma once

// The layers in front of the routes. ClientGate comes first: it believes a
// trusted proxy about the host its client asked for (so that the host and
// origin checks behind it judge that host) and, when no password is set,
// refuses clients that are not this machine. SignInGate comes after the
// host check: with a password set it serves the sign-in routes under
// /auth/ and lets a request through to a note only with a valid session
// cookie or token.

#include <functional>
#include <string>
#include <string_view>

#include "backend/internal/auth/access.h"
#include "backend/platform/http/http.h"

namespace scribbet::auth {

class ClientGate final : public http::Handler {
 public:
  ClientGate(Access& access, http::Handler& next)
      : access_(access), next_(next) {}
  http::Awaitable<> ServeHTTP(http::ResponseWriter& w,
                              http::Request& r) override;

 private:
  Access& access_;
  http::Handler& next_;
};

// The body of the 403 that a client off this machine gets while no
// password is set.
std::string LocalOnlyText();

// The prefix of the sign-in routes.
inline constexpr std::string_view kAuthPrefix = "/auth/";
// Every answer of a server with a password carries this header ("on"), so
// that the editor knows to offer signing out without asking a route that
// a server without sign-in does not have.
inline constexpr std::string_view kSignInHeader = "Scribbet-Sign-In";

class SignInGate final : public http::Handler {
 public:
  // isShell(path): whether a canonical path is one of the editor's own
  // files, which are served to everyone (GET and HEAD) so that the editor
  // can show its sign-in page. Everything else needs a session or token.
  SignInGate(Access& access, http::Handler& next,
             std::function<bool(std::string_view)> isShell)
      : access_(access), next_(next), isShell_(std::move(isShell)) {}

  // The cookie is named after the port, since browsers send a host's
  // cookies to all its ports: two servers on one machine would otherwise
  // sign each other out. Before serving.
  void SetPort(int port);
  const std::string& CookieName() const { return cookie_; }

  http::Awaitable<> ServeHTTP(http::ResponseWriter& w,
                              http::Request& r) override;

  // Whether the request may be told why the server cannot serve (the data
  // directory's path, the user it runs as, where it was started): without a
  // password, everyone it serves; with one, a signed-in client or this
  // machine. Logs nothing and renews nothing.
  bool MayKnowCauses(const http::Request& r);

 private:
  enum class Who { kNobody, kSession, kToken };
  struct Signed {
    Who who = Who::kNobody;
    bool renewed = false;
    std::string secret;  // the session's, for sign-out and renewal
  };
  // Checks the request's token or session cookie. A token that is not
  // valid is logged, as a failed sign-in is.
  Signed check(const http::Request& r, const Client& c);

  http::Awaitable<> serveAuth(http::ResponseWriter& w, http::Request& r,
                              const Client& c, const Signed& s);
  http::Awaitable<> signIn(http::ResponseWriter& w, http::Request& r,
                           const Client& c);
  http::Awaitable<> signOut(http::ResponseWriter& w, const http::Request& r,
                            const Client& c, const Signed& s);
  http::Awaitable<> tokens(http::ResponseWriter& w, http::Request& r,
                           std::string_view rest);

  std::string cookie(std::string_view value, long maxAge, bool secure) const;

  Access& access_;
  http::Handler& next_;
  std::function<bool(std::string_view)> isShell_;
  std::string cookie_ = "scribbet-session";
};

}  // namespace scribbet::auth
