#include "server/relay/console.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>

#include <openssl/crypto.h>

#include "core/json_writer.hpp"
#include "server/net/cookie_header.hpp"
#include "server/net/form_fields.hpp"
#include "server/assets/asset_fs.hpp"
#include "server/net/web_origin.hpp"
#include "server/relay/console_pages.hpp"

namespace quorvel {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr std::string_view kCookie = "quorvel_console";
constexpr std::string_view kWrong = "Wrong name or password.";
// Checks that may wait behind the one running.
constexpr int kMaxChecksWaiting = 8;
// A sign-in or sign-out form is two short fields; a few KiB leave room for
// long passwords and nothing more.
constexpr size_t kMaxFormBody = 4096;

// Every console answer: never cached (OWASP: pages of a session), never
// framed (clickjacking), no script and no resource of another origin. The
// referrer stays within the console's origin: with "no-referrer" a browser
// would send "Origin: null" on the console's own form posts, which the
// origin check refuses.
void PageHeaders(ResponseWriter& w) {
  w.Set("Cache-Control", "no-store");
  w.Set("Content-Security-Policy",
        "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
        "form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
  w.Set("X-Frame-Options", "DENY");
  w.Set("X-Content-Type-Options", "nosniff");
  w.Set("Referrer-Policy", "same-origin");
}

void WriteHtml(ResponseWriter& w, int status, const std::string& page) {
  PageHeaders(w);
  w.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  w.Write(page);
}

void WriteRefusal(ResponseWriter& w, int status, std::string_view text) {
  PageHeaders(w);
  WriteError(w, text, status);
}

// GET and HEAD, or POST; else 405 naming what is allowed.
bool MethodAllowed(ResponseWriter& w, const HttpRequest& req, bool post) {
  const http::verb method = req.message.method();
  const bool ok = post ? method == http::verb::post : (method == http::verb::get || method == http::verb::head);
  if (!ok) {
    w.Set("Allow", post ? "POST" : "GET, HEAD");
    WriteRefusal(w, 405, "405 method not allowed");
  }
  return ok;
}

void SeeConsole(ResponseWriter& w) {
  PageHeaders(w);
  w.Set("Location", "/console");
  w.WriteHeader(303);
}

// The address a throttle counts: an IPv6 client is counted by its /64, as
// one host is usually given a whole /64 to pick its addresses from.
std::string ThrottleKey(const std::string& address) {
  boost::system::error_code ec;
  const auto parsed = asio::ip::make_address(address, ec);
  if (ec || !parsed.is_v6() || parsed.to_v6().is_v4_mapped()) return address;
  auto bytes = parsed.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace

bool Console::FileStamp::operator==(const FileStamp& o) const {
  return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
         modified.tv_nsec == o.modified.tv_nsec;
}

Console::Console(ConsoleSettings settings, TrustedProxies proxies, quorvel::Logger logger, RelayMetrics& metrics)
    : settings_(std::move(settings)),
      proxies_(std::move(proxies)),
      logger_(std::move(logger)),
      metrics_(metrics),
      sessions_(ConsoleSessionLimits{settings_.IdleTimeout, settings_.AbsoluteTimeout, 1024}) {}

Console::~Console() { Drain(); }

void Console::Drain() { checker_.join(); }

std::shared_ptr<const OperatorBook> Console::Book() {
  if (settings_.OperatorsFile.empty()) return nullptr;
  std::lock_guard lock(book_mu_);
  struct stat st{};
  if (::stat(settings_.OperatorsFile.c_str(), &st) != 0) {
    book_ = nullptr;
    book_stamp_ = FileStamp{};
    const std::string why = "cannot read " + settings_.OperatorsFile + ": " + std::strerror(errno);
    if (why != book_error_) logger_.Warn("console operators file unreadable", "error", why);
    book_error_ = why;
    return nullptr;
  }
  const FileStamp stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  if (stamp == book_stamp_) return book_;
  book_stamp_ = stamp;
  Result<OperatorBook> loaded = OperatorBook::Load(settings_.OperatorsFile);
  if (!loaded) {
    book_ = nullptr;
    if (loaded.Err().Text() != book_error_) {
      logger_.Warn("console operators file unreadable", "error", loaded.Err());
    }
    book_error_ = loaded.Err().Text();
    return nullptr;
  }
  book_ = std::make_shared<const OperatorBook>(std::move(*loaded));
  book_error_.clear();
  logger_.Info("console operators read", "operators", book_->Size());
  return book_;
}

std::optional<ConsoleSession> Console::SessionOf(const HttpRequest& req, std::string* id) {
  const std::optional<std::string_view> cookie = CookieValue(req.message, kCookie);
  if (!cookie || cookie->empty()) return std::nullopt;
  std::optional<ConsoleSession> session = sessions_.Find(*cookie);
  if (session && id != nullptr) *id = std::string(*cookie);
  return session;
}

std::string Console::ClientAddress(const HttpRequest& req) const {
  const std::string peer = req.peer.to_string();
  return proxies_.ClientAddress(req.peer, peer, req.message["X-Forwarded-For"]);
}

// OWASP's CSRF guidance, "verifying origin with standard headers" and
// "Fetch Metadata": a browser names the page a POST comes from in Origin,
// and says in Sec-Fetch-Site whether it is of the same origin. Either one
// that names another origin (or "null", a page of no origin) refuses the
// request. A request with neither comes from no browser, which no other
// page can steer; every browser in use sends Origin with a POST.
bool Console::CrossOrigin(const HttpRequest& req) const {
  const RequestMessage& m = req.message;
  if (const auto origin_field = m.find(http::field::origin); origin_field != m.end()) {
    const std::optional<WebOrigin> origin = WebOrigin::Parse(origin_field->value());
    if (!origin) return true;
    // Behind a trusted proxy that rewrites Host, the host the browser asked
    // for is in X-Forwarded-Host.
    std::string_view host = m[http::field::host];
    if (const std::string_view forwarded = m["X-Forwarded-Host"]; !forwarded.empty() && proxies_.Trusted(req.peer)) {
      host = forwarded;
    }
    if (!origin->ServedAs(host)) return true;
  }
  const std::string_view site = m["Sec-Fetch-Site"];
  return !site.empty() && !boost::beast::iequals(site, "same-origin") && !boost::beast::iequals(site, "none");
}

std::string_view Console::SecureAttribute(const HttpRequest& req) const {
  // OWASP: a session cookie travels over TLS only. The relay itself speaks
  // plain HTTP (on the internal listener, within the site's network); the
  // cookie is marked Secure where the browser's side was TLS: always when
  // the operator says so, or when a trusted proxy says it received HTTPS.
  const bool tls = settings_.SecureCookie ||
                   (proxies_.Trusted(req.peer) && boost::beast::iequals(req.message["X-Forwarded-Proto"], "https"));
  return tls ? "; Secure" : "";
}

void Console::ServePage(ResponseWriter& w, const HttpRequest& req) {
  if (!MethodAllowed(w, req, false)) return;
  if (Book() == nullptr) {
    WriteHtml(w, 200, ConsoleSetupPage());
    return;
  }
  if (const std::optional<ConsoleSession> session = SessionOf(req)) {
    WriteHtml(w, 200, ConsoleSignedInPage(session->name, session->csrf));
    return;
  }
  WriteHtml(w, 200, ConsoleSignInPage("", ""));
}

void Console::ServeSession(ResponseWriter& w, const HttpRequest& req) {
  if (!MethodAllowed(w, req, false)) return;
  const std::optional<ConsoleSession> session = SessionOf(req);
  if (!session) {
    WriteRefusal(w, 401, "not signed in");
    return;
  }
  // No Access-Control-* header: a page of another origin cannot read the
  // token, and without it cannot make a request the console takes.
  PageHeaders(w);
  w.Set("Content-Type", "application/json");
  w.Write(JsonWriter().String("name", session->name).String("csrf", session->csrf).Finish());
}

void Console::Connect(ChannelStarter channel, std::function<void(const std::string&)> signed_out) {
  channel_ = std::move(channel);
  signed_out_ = std::move(signed_out);
}

UpgradeAdmission Console::AdmitChannel(const HttpRequest& req) {
  const std::string address = ClientAddress(req);
  // Cross-site WebSocket hijacking: a page of another origin opening the
  // socket would carry the cookie (a WebSocket is not a request SameSite
  // keeps it from), so the origin is checked, and the token that only the
  // console's own pages can read is asked for on top.
  if (CrossOrigin(req)) {
    logger_.Warn("console request refused", "path", req.path, "remote", address, "reason", "cross-origin");
    return UpgradeAdmission{403, "cross-origin request refused", {}};
  }
  std::string id;
  const std::optional<ConsoleSession> session = SessionOf(req, &id);
  if (!session || !channel_) return UpgradeAdmission{401, "not signed in", {}};
  std::string token;
  if (auto url = boost::urls::parse_origin_form(req.message.target())) {
    for (const auto& param : url->params()) {
      if (param.key == "csrf" && param.has_value) token = param.value;
    }
  }
  if (!SameToken(token, session->csrf)) {
    logger_.Warn("console request refused", "path", req.path, "remote", address, "reason", "csrf token");
    return UpgradeAdmission{403, "CSRF token missing or wrong", {}};
  }
  auto signed_in = [this, id](bool touch) { return touch ? sessions_.Find(id).has_value() : sessions_.Alive(id); };
  return UpgradeAdmission{0, {}, [this, name = session->name, id, signed_in](std::shared_ptr<WSEventConn> conn) {
                            channel_(std::move(conn), name, id, signed_in);
                          }};
}

void Console::Throttled(ResponseWriter& w, std::string_view name, std::string_view address,
                        std::chrono::seconds wait) {
  metrics_.ConsoleSignInsThrottled.Add();
  logger_.Warn("console sign-in throttled", "operator", name, "remote", address, "retry_after", wait.count());
  w.Set("Retry-After", std::to_string(wait.count()));
  WriteHtml(w, 429,
            ConsoleSignInPage("Too many failed sign-ins. Try again in " + std::to_string(wait.count()) +
                                  (wait.count() == 1 ? " second." : " seconds."),
                              name));
}

asio::awaitable<bool> Console::CheckPassword(std::shared_ptr<const OperatorBook> book, std::string name,
                                             std::string password) {
  ++checks_waiting_;
  struct Leave {
    std::atomic<int>& n;
    ~Leave() { --n; }
  } leave{checks_waiting_};
  // The check runs on the checker's thread; its answer goes back to the
  // connection's own loop, which is kept running until then.
  auto initiate = [this, book = std::move(book), name = std::move(name),
                   password = std::move(password)](auto handler) mutable {
    auto loop = asio::get_associated_executor(handler);
    asio::post(checker_, [book = std::move(book), name = std::move(name), password = std::move(password),
                          handler = std::move(handler), work = asio::make_work_guard(loop)]() mutable {
      const bool right = book->Verify(name, password);
      OPENSSL_cleanse(password.data(), password.size());
      auto back = work.get_executor();
      asio::post(back, [handler = std::move(handler), right]() mutable { std::move(handler)(right); });
      work.reset();
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(std::move(initiate),
                                                                                     asio::use_awaitable);
}

asio::awaitable<void> Console::SignIn(ResponseWriter& w, const HttpRequest& req) {
  if (!MethodAllowed(w, req, true)) co_return;
  const std::string address = ClientAddress(req);
  // Login CSRF (OWASP): another site's page must not sign a browser in
  // under the attacker's name.
  if (CrossOrigin(req)) {
    logger_.Warn("console request refused", "path", req.path, "remote", address, "reason", "cross-origin");
    WriteRefusal(w, 403, "cross-origin request refused");
    co_return;
  }
  if (!IsFormContentType(req.message[http::field::content_type])) {
    WriteRefusal(w, 415, "415 the form must be application/x-www-form-urlencoded");
    co_return;
  }
  const std::string& body = req.message.body().bytes;
  std::optional<std::string> name = FormField(body, "name");
  std::optional<std::string> password = FormField(body, "password");
  if (!name || !password || name->empty() || password->empty()) {
    WriteHtml(w, 400, ConsoleSignInPage("Enter your name and your password.", name.value_or("")));
    co_return;
  }
  std::shared_ptr<const OperatorBook> book = Book();
  if (book == nullptr) {
    WriteHtml(w, 503, ConsoleSetupPage());
    co_return;
  }
  const std::string key = ThrottleKey(address);
  if (const auto wait = throttle_.LockedFor(key, *name)) {
    Throttled(w, *name, address, *wait);
    co_return;
  }
  if (checks_waiting_.load() > kMaxChecksWaiting) {
    Throttled(w, *name, address, std::chrono::seconds(1));
    co_return;
  }
  const bool right = co_await CheckPassword(std::move(book), *name, std::move(*password));
  if (!right) {
    // One answer for an unknown name and a wrong password (OWASP: the
    // answer, and the time it takes, say nothing of which names exist).
    throttle_.Failed(key, *name);
    metrics_.ConsoleSignInsRefused.Add();
    logger_.Warn("console sign-in refused", "operator", *name, "remote", address);
    WriteHtml(w, 401, ConsoleSignInPage(kWrong, *name));
    co_return;
  }
  throttle_.Succeeded(key, *name);
  // A new id at every sign-in, and the browser's old session ended
  // (OWASP: renew the session id on a change of privilege; no fixation).
  if (std::string old; SessionOf(req, &old)) {
    sessions_.Close(old);
    if (signed_out_) signed_out_(old);
  }
  const std::string id = sessions_.Open(*name);
  metrics_.ConsoleSignInsOk.Add();
  logger_.Info("console sign-in", "operator", *name, "remote", address);
  // No Max-Age: the cookie ends with the browser; the server's timeouts
  // end the session before that. Path, HttpOnly and SameSite=Strict keep
  // it to the console's own requests, out of scripts and away from
  // requests other sites start.
  w.Set("Set-Cookie", std::string(kCookie) + "=" + id + "; Path=/console; HttpOnly; SameSite=Strict" +
                          std::string(SecureAttribute(req)));
  SeeConsole(w);
}

void Console::SignOut(ResponseWriter& w, const HttpRequest& req) {
  if (!MethodAllowed(w, req, true)) return;
  const std::string address = ClientAddress(req);
  if (CrossOrigin(req)) {
    logger_.Warn("console request refused", "path", req.path, "remote", address, "reason", "cross-origin");
    WriteRefusal(w, 403, "cross-origin request refused");
    return;
  }
  std::string id;
  const std::optional<ConsoleSession> session = SessionOf(req, &id);
  if (!session) {
    WriteRefusal(w, 401, "not signed in");
    return;
  }
  // The synchronizer token (OWASP CSRF guidance): in the form's hidden field
  // or, from a script, in a header; compared in constant time.
  std::string token(req.message["X-Quorvel-CSRF"]);
  if (token.empty() && IsFormContentType(req.message[http::field::content_type])) {
    token = FormField(req.message.body().bytes, "csrf").value_or("");
  }
  if (!SameToken(token, session->csrf)) {
    logger_.Warn("console request refused", "path", req.path, "remote", address, "reason", "csrf token");
    WriteRefusal(w, 403, "CSRF token missing or wrong");
    return;
  }
  sessions_.Close(id);
  if (signed_out_) signed_out_(id);
  logger_.Info("console sign-out", "operator", session->name, "remote", address);
  w.Set("Set-Cookie", std::string(kCookie) + "=; Path=/console; Max-Age=0; HttpOnly; SameSite=Strict" +
                          std::string(SecureAttribute(req)));
  SeeConsole(w);
}

namespace {

// Sign-out answers at once; it is awaited only to see the body and the peer.
asio::awaitable<void> SignOutNow(Console& console, ResponseWriter& w, const HttpRequest& req) {
  console.SignOut(w, req);
  co_return;
}

}  // namespace

void AddConsoleRoutes(Router& router, Console& console) {
  router.Handle("/console", [&console](ResponseWriter& w, const HttpRequest& req) { console.ServePage(w, req); });
  router.Handle("/console/session",
                [&console](ResponseWriter& w, const HttpRequest& req) { console.ServeSession(w, req); });
  // The page's own files, from the console's file set: never cached
  // across a relay's upgrade, and never read as anything but what they are.
  for (const std::string_view name : {"console.css", "console.js"}) {
    const Result<std::string_view> bytes = AssetFS(EmbeddedConsoleEntries()).ReadFile(name);
    if (!bytes) continue;
    const std::string_view type = name.ends_with(".css") ? "text/css; charset=utf-8" : "text/javascript; charset=utf-8";
    router.Handle("/console/" + std::string(name), [type, data = *bytes](ResponseWriter& w, const HttpRequest& req) {
      if (!MethodAllowed(w, req, false)) return;
      w.Set("Content-Type", std::string(type));
      w.Set("Cache-Control", "no-cache");
      w.Set("X-Content-Type-Options", "nosniff");
      w.WriteStatic(data);
    });
  }
  router.Upgrade("/console/ws", [&console](const HttpRequest& req) { return console.AdmitChannel(req); });
  router.HandleAwaited(
      "/console/signin",
      [&console](ResponseWriter& w, const HttpRequest& req) { return console.SignIn(w, req); }, kMaxFormBody);
  router.HandleAwaited(
      "/console/signout",
      [&console](ResponseWriter& w, const HttpRequest& req) { return SignOutNow(console, w, req); }, kMaxFormBody);
}

}  // namespace quorvel
