/*
 * Decides in two layers which requests reach the handlers behind them. ClientGate settles which
 * client is asking and for what host, then refuses it or hands it on. SignInGate steps in only in
 * password mode: it works out once who is asking, answers the /auth/ routes itself, hands on
 * signed-in requests and reads of the editor's own files, and refuses the rest with 401. Both
 * gates share one Access, which holds the sessions, the tokens, the backoff and the count of
 * running password checks. Password checks and the saving of sessions go to the blocking pool.
 */
#include "backend/internal/auth/gate.h"

#include <sodium.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <ctime>
#include <optional>
#include <utility>

#include "backend/internal/store/json.h"
#include "backend/internal/api/origin.h"
#include "backend/internal/auth/form.h"
#include "backend/internal/auth/password.h"
#include "backend/platform/base/text/trim.h"
#include "backend/platform/http/blocking.h"
#include "backend/platform/router/router.h"

// GCC 12 at -O2 takes the deallocation of these coroutines' frames for a
// mismatched delete (the frame's allocator is the one operator new of the
// same class); the warning is false here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace scribbet::auth {

namespace {

// Leaves room for the longest password fully escaped: kMaxPassword is 1024 bytes, "%XX" for each
// makes 3072, and "password=" adds 9, so 3081 in all.
constexpr size_t kMaxFormBody = 4096;
// How long a sign-in waits for its turn to have its password checked.
constexpr auto kCheckWait = std::chrono::seconds(10);

bool IsRead(const http::Request& r) {
  return r.method == "GET" || r.method == "HEAD";
}

// Whether part of the body is still unread: it cannot be told from the
// next request then, so the connection closes after the answer.
bool BodyLeft(const http::Request& r) {
  return r.body != nullptr && r.body->Length() != 0;
}

// The body is taken by value so that the coroutine owns it until the send ends. The headers must
// be set before WriteHeader. No answer may be cached, since some tell whether the client is signed
// in and one carries a new token.
http::Awaitable<> WriteJSON(http::ResponseWriter& w, int status,
                            std::string body) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  body += '\n';
  // A failed send means the client has gone; there is no one to tell.
  static_cast<void>(co_await w.Write(body));
}

// The message is only a view, so a caller must await this call in the same expression that builds
// the text, as signIn does with its "try again in" message; the temporary string then lives until
// the answer is sent.
http::Awaitable<> WriteError(http::ResponseWriter& w, int status,
                             std::string_view message) {
  std::string body = "{\"error\":\"";
  store::AppendJSONString(body, message);
  body += "\"}";
  co_await WriteJSON(w, status, std::move(body));
}

http::Awaitable<> MethodNotAllowed(http::ResponseWriter& w,
                                   const http::Request& r,
                                   std::string_view allow) {
  w.Header().Set("Allow", allow);
  if (BodyLeft(r)) w.Header().Set("Connection", "close");
  co_await WriteError(w, 405, "method not allowed");
}

// Rounds up, so that a client that waits as told does not come back early: 1.2 s gives "2". Zero
// or less gives "1", so Retry-After never invites an immediate retry.
std::string Seconds(std::chrono::steady_clock::duration d) {
  auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return std::to_string(s < 1 ? 1 : s);
}

// gmtime_r fills a tm of this call's own, so threads do not share one as they would with gmtime.
// For 0 the result is "1970-01-01T00:00:00Z", 20 characters, well within buf.
std::string UTCTime(int64_t secs) {
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Holds what may be shown again later, so not the token's secret text. The result must end with
// "}", because tokens() takes that last character off to add one more member.
std::string TokenJSON(const TokenInfo& t) {
  std::string out = "{\"id\":\"";
  store::AppendJSONString(out, t.id);
  out += "\",\"name\":\"";
  store::AppendJSONString(out, t.name);
  out += "\",\"created\":\"" + UTCTime(t.created) + "\"}";
  return out;
}

// Every value of the cookie called name in the request's Cookie fields.
std::vector<std::string_view> CookieValues(const http::Headers& h,
                                           std::string_view name) {
  // A browser may send several cookies of one name, for instance set for different paths, so all
  // are collected for the caller to try in order. The views point into the request's headers and
  // hold only while those stay unchanged.
  std::vector<std::string_view> out;
  for (std::string_view v : h.Values("Cookie")) {
    while (!v.empty()) {
      size_t semi = v.find(';');
      std::string_view pair = base::text::TrimBlanks(v.substr(0, semi));
      v = semi == std::string_view::npos ? std::string_view()
                                         : v.substr(semi + 1);
      size_t eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
        std::string_view value = pair.substr(eq + 1);
        // Quotes around a value are not part of it. The size test keeps a single quote character
        // from counting as both the opening and the closing one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
          value = value.substr(1, value.size() - 2);
        out.push_back(value);
      }
    }
  }
  return out;
}

// The token of "Authorization: Bearer <token>", if the request has one.
std::optional<std::string_view> BearerToken(const http::Request& r) {
  auto h = r.headers.Get("Authorization");
  if (!h) return std::nullopt;
  std::string_view v = base::text::TrimBlanks(*h);
  constexpr std::string_view kScheme = "Bearer";
  // The length is tested first because the last test reads the character after the scheme, which a
  // bare "Bearer" does not have. Requiring a blank there keeps "BearerX" from passing for the
  // scheme, whose case does not matter.
  if (v.size() <= kScheme.size() ||
      !http::EqualFold(v.substr(0, kScheme.size()), kScheme) ||
      (v[kScheme.size()] != ' ' && v[kScheme.size()] != '\t'))
    return std::nullopt;
  return base::text::TrimBlanks(v.substr(kScheme.size()));
}

// Ends a sign-in try that has begun, as abandoned unless told otherwise.
class Attempt {
 public:
  Attempt(Backoff& b, std::string address) : b_(b), address_(std::move(address)) {}
  // Covers the ways out between Begin and a verdict: the 503 after too long a wait, an exception,
  // or a coroutine destroyed while suspended. Without it the backoff would not hear that the try
  // is over.
  ~Attempt() {
    if (open_) b_.Abandoned(address_);
  }
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;
  void Failed(Backoff::Clock::time_point now) {
    // Cleared first, so that the destructor does not report the same try as abandoned too.
    open_ = false;
    b_.Failed(address_, now);
  }
  void Succeeded() {
    open_ = false;
    b_.Succeeded(address_);
  }

 private:
  Backoff& b_;
  std::string address_;
  bool open_ = true;
};

}  // namespace

std::string LocalOnlyText() {
  return "403 Forbidden: this scribbet has no password, so it serves only "
         "the machine it runs on.\n"
         "To sign in from other devices, make a password file and name it "
         "when you start scribbet:\n"
         "    scribbet-passwd /path/to/password-file\n"
         "    " +
         std::string(kPasswordFileEnv) +
         "=/path/to/password-file scribbet ...\n"
         "Behind a proxy that signs its users in itself, trust the proxy "
         "instead: " +
         std::string(kTrustProxyEnv) +
         "=<its addresses>.\n"
         "To serve everyone who can reach this port, without signing in, "
         "start scribbet with " +
         std::string(kAuthEnv) + "=none.\n";
}

http::Awaitable<> ClientGate::ServeHTTP(http::ResponseWriter& w,
                                        http::Request& r) {
  // Most requests need no judging at all: with no proxy to believe, the
  // open and password ways serve everyone here, and the local way everyone
  // on loopback who relays no one.
  if (access_.settings().trusted.Empty()) {
    // A forwarding header means that something passes the request on for another client, so a
    // loopback peer alone does not show that the client is on this machine. Such a request goes on
    // to the full judgement of ClientOf below.
    const bool relayed =
        r.headers.Has("X-Forwarded-For") || r.headers.Has("Forwarded");
    if (access_.mode() != Mode::kLocal ||
        (!relayed && IsLoopbackPeer(r.remoteAddr))) {
      co_await next_.ServeHTTP(w, r);
      co_return;
    }
  }
  Client c = access_.ClientOf(r);
  // The host and origin checks judge the host the client asked the proxy
  // for: the proxy may have sent its own in Host.
  if (c.viaProxy && c.host) r.headers.Set("Host", *c.host);
  // Only the local way refuses anyone here. In password mode a distant client passes through, and
  // SignInGate decides about it.
  if (access_.mode() == Mode::kLocal && !c.local) {
    access_.log().Warnf("Request refused from %s: no password is set",
                        c.address);
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.Header().Set("Cache-Control", "no-store");
    if (BodyLeft(r)) w.Header().Set("Connection", "close");
    w.WriteHeader(403);
    static_cast<void>(co_await w.Write(LocalOnlyText()));
    co_return;
  }
  co_await next_.ServeHTTP(w, r);
}

// Port 8080 gives "scribbet-session-8080". Both check and cookie() read this name without a lock,
// so changing it while requests are served would be a data race, and cookies already handed out
// would no longer be found.
void SignInGate::SetPort(int port) {
  cookie_ = "scribbet-session-" + std::to_string(port);
}

// Serves both to set the cookie and to remove it: on port 8080, an empty value with maxAge 0 gives
// "scribbet-session-8080=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict". Secure is added only for
// a client on https, because browsers do not send such a cookie back over plain http.
std::string SignInGate::cookie(std::string_view value, long maxAge,
                               bool secure) const {
  std::string out = cookie_ + "=" + std::string(value) +
                    "; Path=/; Max-Age=" + std::to_string(maxAge) +
                    "; HttpOnly; SameSite=Strict";
  if (secure) out += "; Secure";
  return out;
}

// A bearer token settles the matter whether or not it is valid: with a bad one the cookies are not
// tried, and the client counts as nobody even if it also has a good session.
SignInGate::Signed SignInGate::check(const http::Request& r, const Client& c) {
  Signed s;
  if (auto token = BearerToken(r)) {
    if (access_.tokens().Valid(*token)) {
      s.who = Who::kToken;
    } else {
      access_.log().Warnf("Invalid token from %s", c.address);
    }
    return s;
  }
  const auto now = Sessions::Clock::now();
  // Cookies the sessions do not know are passed over, so a stale one does not hide a good one of
  // the same name. The first known one wins, and its secret is copied so that it no longer depends
  // on the headers.
  for (std::string_view v : CookieValues(r.headers, cookie_)) {
    Sessions::Use use = access_.sessions().Check(v, now);
    if (use == Sessions::Use::kUnknown) continue;
    s.who = Who::kSession;
    s.renewed = use == Sessions::Use::kRenewed;
    s.secret = std::string(v);
    break;
  }
  return s;
}

// Follows the order of check, token before cookies, and a token here too decides alone. It asks
// Valid instead of Check for a session, since nobody would send the browser a renewed cookie from
// here.
bool SignInGate::MayKnowCauses(const http::Request& r) {
  if (access_.mode() != Mode::kPassword) return true;
  if (OnThisMachine(access_.ClientOf(r))) return true;
  if (auto token = BearerToken(r)) return access_.tokens().Valid(*token);
  const auto now = Sessions::Clock::now();
  for (std::string_view v : CookieValues(r.headers, cookie_)) {
    if (access_.sessions().Valid(v, now)) return true;
  }
  return false;
}

http::Awaitable<> SignInGate::ServeHTTP(http::ResponseWriter& w,
                                        http::Request& r) {
  // Outside password mode this layer is transparent: the sign-in header is not set, and paths
  // under /auth/ go to the next handler like any other.
  if (access_.mode() != Mode::kPassword) {
    co_await next_.ServeHTTP(w, r);
    co_return;
  }
  w.Header().Set(kSignInHeader, "on");
  const Client c = access_.ClientOf(r);
  const Signed s = check(r, c);
  // Only a canonical path is taken for a sign-in route. Another spelling of one goes through the
  // same checks as every other path.
  const bool canonical = router::IsCanonical(r.path);
  if (canonical && r.path.starts_with(kAuthPrefix)) {
    co_await serveAuth(w, r, c, s);
    co_return;
  }
  if (s.who != Who::kNobody) {
    // The renewed cookie is added before the next handler runs, because that handler sends the
    // headers. It carries the same secret as before with the full lifetime again.
    if (s.renewed) {
      w.Header().Add("Set-Cookie",
                     cookie(s.secret,
                            std::chrono::duration_cast<std::chrono::seconds>(
                                Sessions::kLifetime)
                                .count(),
                            c.https));
      // Posted and not awaited, so the request does not wait for the save. The job holds a
      // reference to Access alone, since the request may be finished by the time it runs; Access
      // must outlive it.
      boost::asio::post(http::BlockingPool(),
                        [&a = access_] { a.SaveSessions(); });
    }
    co_await next_.ServeHTTP(w, r);
    co_return;
  }
  // Judged by the path the router would make of it, so that a path it
  // redirects is refused as its target would be.
  if (IsRead(r) && isShell_(canonical ? std::string(r.path)
                                      : router::CanonicalPath(r.path))) {
    co_await next_.ServeHTTP(w, r);
    co_return;
  }
  w.Header().Set("WWW-Authenticate", "Bearer realm=\"scribbet\"");
  if (BodyLeft(r)) w.Header().Set("Connection", "close");
  co_await WriteError(w, 401, "sign-in required");
}

http::Awaitable<> SignInGate::serveAuth(http::ResponseWriter& w,
                                        http::Request& r, const Client& c,
                                        const Signed& s) {
  const std::string_view rest =
      std::string_view(r.path).substr(kAuthPrefix.size());
  // Stands before the choice of route, so that it covers sign-in, sign-out and the tokens alike.
  // Reads are exempt, as no route below changes anything on GET or HEAD.
  if (!IsRead(r) && api::IsCrossOrigin(r)) {
    access_.log().Errorf("Cross-origin request refused for %s (%s)", r.path,
                         api::CrossOriginDetail(r));
    if (BodyLeft(r)) w.Header().Set("Connection", "close");
    co_await WriteError(w, 403, "cross-origin request refused");
    co_return;
  }
  if (rest == "session") {
    if (!IsRead(r)) co_return co_await MethodNotAllowed(w, r, "GET, HEAD");
    // Answers 200 whether or not the client is signed in, so that asking is not itself an error.
    co_await WriteJSON(w, 200,
                       std::string("{\"signedIn\":") +
                           (s.who != Who::kNobody ? "true" : "false") + "}");
  } else if (rest == "sign-in") {
    if (r.method != "POST") co_return co_await MethodNotAllowed(w, r, "POST");
    co_await signIn(w, r, c);
  } else if (rest == "sign-out") {
    if (r.method != "POST") co_return co_await MethodNotAllowed(w, r, "POST");
    co_await signOut(w, r, c, s);
  } else if (rest == "tokens" || rest.starts_with("tokens/")) {
    if (s.who == Who::kNobody) {
      w.Header().Set("WWW-Authenticate", "Bearer realm=\"scribbet\"");
      if (BodyLeft(r)) w.Header().Set("Connection", "close");
      co_return co_await WriteError(w, 401, "sign-in required");
    }
    // A token may list the tokens but neither make nor revoke one: a token
    // that leaked could otherwise make itself successors that outlive its
    // own revocation.
    if (s.who == Who::kToken && (r.method == "POST" || r.method == "DELETE")) {
      if (BodyLeft(r)) w.Header().Set("Connection", "close");
      co_return co_await WriteError(
          w, 403, "tokens are made and revoked from a signed-in browser");
    }
    // Cuts off the six letters of "tokens" but keeps the slash: "tokens" leaves "" for the whole
    // list, and "tokens/ab" leaves "/ab" for one token.
    co_await tokens(w, r, rest.substr(6));
  } else {
    if (BodyLeft(r)) w.Header().Set("Connection", "close");
    co_await WriteError(w, 404, "not found");
  }
}

http::Awaitable<> SignInGate::signIn(http::ResponseWriter& w,
                                     http::Request& r, const Client& c) {
  // The body first: a try counts as under way (and holds back the next one
  // of its address) only from when its password is there to be checked,
  // not while a slow client is still sending it.
  auto body = co_await http::ReadAll(*r.body, kMaxFormBody);
  // After a failed read the rest of the body may still be on its way, so the connection has to
  // close. The refusals further down need no such step, as the body has been read by then.
  if (!body.Ok()) {
    w.Header().Set("Connection", "close");
    co_return co_await WriteError(w, 400, "invalid request body");
  }
  // FormValue returns a copy, so the body can be wiped at once. That copy is wiped in its turn
  // when the try is turned away or the password has been checked.
  std::optional<std::string> password = FormValue(*body, "password");
  ::sodium_memzero(body->data(), body->size());
  if (!password) co_return co_await WriteError(w, 400, "no password given");

  Backoff& backoff = access_.backoff();
  auto wait = backoff.Begin(c.address, Backoff::Clock::now());
  if (wait > Backoff::Clock::duration::zero()) {
    ::sodium_memzero(password->data(), password->size());
    const std::string secs = Seconds(wait);
    w.Header().Set("Retry-After", secs);
    co_return co_await WriteError(
        w, 429, "too many failed sign-ins: try again in " + secs + " s");
  }
  // Made only when Begin asks for no wait, so a try refused with 429 is not reported to the
  // backoff as abandoned. From here on every way out must leave a verdict or let the destructor
  // speak.
  Attempt attempt(backoff, c.address);

  // Waits its turn for a check: a few run at once, the others wait a
  // little, and only past kCheckWait is one turned away.
  const auto giveUp = std::chrono::steady_clock::now() + kCheckWait;
  // fetch_add returns the count before it: if kMaxChecks were 3, callers that see 0, 1 or 2 have a
  // slot, and one that sees 3 takes its own increment back. Testing first and adding later could
  // let two callers into the last slot.
  while (access_.checks().fetch_add(1) >= Access::kMaxChecks) {
    access_.checks().fetch_sub(1);
    if (std::chrono::steady_clock::now() >= giveUp) {
      ::sodium_memzero(password->data(), password->size());
      w.Header().Set("Retry-After", "1");
      co_return co_await WriteError(w, 503, "server busy");
    }
    // Waiting on a timer leaves the thread free for other requests. At 20 ms a pause there are at
    // most about 500 tries in 10 s, and those waiting are not served in order of arrival.
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(20));
    // Takes the timer's error, which async_wait would otherwise throw.
    boost::system::error_code ec;
    co_await pause.async_wait(
        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  // The hash is slow by design, so it runs on the blocking pool. The captures by reference hold
  // because this coroutine stays suspended, with its frame alive, until the check is done.
  const bool ok = co_await http::RunBlocking([&] {
    return VerifyPassword(access_.PasswordHash(), *password);
  });
  // The slot is given back before any answer is written, so that a client slow to read does not
  // keep others from their check.
  access_.checks().fetch_sub(1);
  ::sodium_memzero(password->data(), password->size());

  if (!ok) {
    // Failed must come before Wait, so that Retry-After counts this failure too; both use the same
    // moment.
    const auto now = Backoff::Clock::now();
    attempt.Failed(now);
    access_.log().Warnf("Sign-in failed for %s", c.address);
    w.Header().Set("Retry-After", Seconds(backoff.Wait(c.address, now)));
    co_return co_await WriteError(w, 401, "wrong password");
  }
  attempt.Succeeded();
  std::string secret = access_.sessions().Create(Sessions::Clock::now());
  // Unlike the save after a renewal, this one is awaited, so the browser gets its cookie only
  // after the attempt to save the session.
  if (access_.sessions().Persistent()) {
    co_await http::RunBlocking([&] { access_.SaveSessions(); });
  }
  access_.log().Infof("Signed in: %s", c.address);
  // cookie() copies the secret into the header, so the wipe has to stay below this call.
  w.Header().Add(
      "Set-Cookie",
      cookie(secret,
             std::chrono::duration_cast<std::chrono::seconds>(Sessions::kLifetime)
                 .count(),
             c.https));
  ::sodium_memzero(secret.data(), secret.size());
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(204);
}

http::Awaitable<> SignInGate::signOut(http::ResponseWriter& w,
                                      const http::Request& r, const Client& c,
                                      const Signed& s) {
  // Only a session can be ended here. A client with a token, or with nothing, still gets the 204.
  if (s.who == Who::kSession && access_.sessions().End(s.secret)) {
    co_await http::RunBlocking([&] { access_.SaveSessions(); });
    access_.log().Infof("Signed out: %s", c.address);
  }
  if (BodyLeft(r)) w.Header().Set("Connection", "close");
  // Sent even when no session was ended, so that a stale cookie goes as well. The browser removes
  // it only if name and path match those it was set with.
  w.Header().Add("Set-Cookie", cookie("", 0, c.https));
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(204);
}

http::Awaitable<> SignInGate::tokens(http::ResponseWriter& w,
                                     http::Request& r, std::string_view rest) {
  Tokens& t = access_.tokens();
  if (rest.empty()) {
    if (IsRead(r)) {
      std::vector<TokenInfo> list;
      // The pool fills the list while this coroutine is suspended, so the two never use it at the
      // same time.
      co_await http::RunBlocking([&] { list = t.List(); });
      std::string body = "{\"tokens\":[";
      for (size_t i = 0; i < list.size(); ++i) {
        if (i) body += ',';
        body += TokenJSON(list[i]);
      }
      body += "]}";
      co_return co_await WriteJSON(w, 200, std::move(body));
    }
    if (r.method != "POST")
      co_return co_await MethodNotAllowed(w, r, "GET, HEAD, POST");
    auto body = co_await http::ReadAll(*r.body, kMaxFormBody);
    if (!body.Ok()) {
      w.Header().Set("Connection", "close");
      co_return co_await WriteError(w, 400, "invalid request body");
    }
    // A missing name and an empty one are treated alike: NameProblem judges both as "".
    std::string name = FormValue(*body, "name").value_or("");
    if (std::string_view why = Tokens::NameProblem(name); !why.empty())
      co_return co_await WriteError(w, 400, why);
    std::string token;
    TokenInfo info;
    // token and info are filled only on success; a default Error means that there was none.
    base::Error err = co_await http::RunBlocking([&] {
      auto made = t.Create(name, Tokens::Clock::now());
      if (!made.Ok()) return made.Err();
      token = std::move(made->first);
      info = std::move(made->second);
      return base::Error();
    });
    if (err) {
      access_.log().Errorf("Error creating token: %v", err);
      // Too many tokens is something the client can mend by revoking one, hence 400 with its
      // reason. Any other failure gets a 500, with the details only in the log.
      const bool full = err.Is(base::ErrorKind::kTooLarge);
      co_return co_await WriteError(w, full ? 400 : 500,
                                    full ? "too many tokens"
                                         : "failed to create token");
    }
    access_.log().Infof("Token created: %s", info.name);
    std::string json = TokenJSON(info);
    // Reopens the object to add the secret: {"id":...,"created":"..."} loses its "}" and gains
    // ,"token":"..."} instead. The listing has no such member, so the client must keep the token
    // from this answer.
    json.pop_back();
    json += ",\"token\":\"" + token + "\"}";
    ::sodium_memzero(token.data(), token.size());
    co_return co_await WriteJSON(w, 201, std::move(json));
  }
  // Refuses "/" without an id and anything deeper, such as "/a/b". This comes before the method
  // check, so such paths give 404 and not 405.
  if (rest.front() != '/' || rest.size() == 1 ||
      rest.find('/', 1) != std::string_view::npos) {
    co_return co_await WriteError(w, 404, "not found");
  }
  if (r.method != "DELETE")
    co_return co_await MethodNotAllowed(w, r, "DELETE");
  const std::string id(rest.substr(1));
  base::Error err = co_await http::RunBlocking([&] { return t.Revoke(id); });
  // Must be tested before the general case, as a missing token is an error too and would otherwise
  // give 500.
  if (err.Is(base::ErrorKind::kNotFound)) {
    co_return co_await WriteError(w, 404, "no such token");
  }
  if (err) {
    access_.log().Errorf("Error revoking token: %v", err);
    co_return co_await WriteError(w, 500, "failed to revoke token");
  }
  access_.log().Infof("Token revoked: %s", id);
  if (BodyLeft(r)) w.Header().Set("Connection", "close");
  w.WriteHeader(204);
}

}  // namespace scribbet::auth

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
