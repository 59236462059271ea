#pragma once

// The operators' console: its pages and its sign-in, on the internal
// listener only.
//
// An operator signs in with the name and password of their line in the
// operators file (read again whenever the file changes, so that one added
// with quorvel-operator can sign in at once). The session that follows is
// an id in a cookie, held in ConsoleSessions; the failures before it are
// counted in SignInThrottle. The choices follow OWASP's session management,
// authentication and CSRF guidance; each is said where it is made.
//
// A password check costs tens of milliseconds of CPU and 64 MiB (the
// hash's own costs): it runs on a thread of its own, one check at a time,
// so that the event loops never wait for it and the memory stays bounded;
// a few more may wait for it, and a sign-in beyond them is refused as
// throttled.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "log/logger.hpp"
#include "server/net/http_request.hpp"
#include "server/net/response_writer.hpp"
#include "server/net/router.hpp"
#include "server/net/trusted_proxies.hpp"
#include "server/relay/console_sessions.hpp"
#include "server/relay/console_settings.hpp"
#include "server/relay/operator_book.hpp"
#include "server/relay/relay_metrics.hpp"
#include "server/relay/sign_in_throttle.hpp"

namespace quorvel {

class Console {
 public:
  Console(ConsoleSettings settings, TrustedProxies proxies, quorvel::Logger logger, RelayMetrics& metrics);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Waits for the password checks under way. Call once the event loops
  // have stopped and before they are destroyed: a check's answer goes back
  // to the loop of its connection.
  void Drain();

  // GET /console: set-up page, sign-in form or the signed-in page.
  void ServePage(ResponseWriter& w, const HttpRequest& req);
  // POST /console/signin.
  boost::asio::awaitable<void> SignIn(ResponseWriter& w, const HttpRequest& req);
  // POST /console/signout.
  void SignOut(ResponseWriter& w, const HttpRequest& req);
  // GET /console/session: {"name", "csrf"} for the page's scripts.
  void ServeSession(ResponseWriter& w, const HttpRequest& req);
  // GET /console/ws: the page's live channel, for a signed-in browser, from
  // a page of the console's own origin, with its sign-in's token in the
  // query ("csrf"); refused before the upgrade otherwise.
  UpgradeAdmission AdmitChannel(const HttpRequest& req);

  // Who takes an admitted live channel: the operator's name, the sign-in,
  // and whether the sign-in is still live (counting as a use when `touch`).
  using ChannelStarter = std::function<void(std::shared_ptr<WSEventConn>, std::string name, std::string sign_in,
                                            std::function<bool(bool touch)> signed_in)>;
  // Set once, before the listeners start: where live channels go, and who
  // hears of a sign-out (its sign-in id).
  void Connect(ChannelStarter channel, std::function<void(const std::string& sign_in)> signed_out);

 private:
  // The operators as the file says now; null without a readable file.
  std::shared_ptr<const OperatorBook> Book();
  // The live session of the request's cookie.
  std::optional<ConsoleSession> SessionOf(const HttpRequest& req, std::string* id = nullptr);
  // The client's address, behind a trusted proxy the one it forwards.
  std::string ClientAddress(const HttpRequest& req) const;
  // Whether a browser says the request comes from a page of another origin.
  bool CrossOrigin(const HttpRequest& req) const;
  // "; Secure" when the browser reached the console over TLS.
  std::string_view SecureAttribute(const HttpRequest& req) const;
  boost::asio::awaitable<bool> CheckPassword(std::shared_ptr<const OperatorBook> book, std::string name,
                                             std::string password);
  void Throttled(ResponseWriter& w, std::string_view name, std::string_view address, std::chrono::seconds wait);

  const ConsoleSettings settings_;
  const TrustedProxies proxies_;
  const quorvel::Logger logger_;
  RelayMetrics& metrics_;
  ConsoleSessions sessions_;
  SignInThrottle throttle_;

  std::mutex book_mu_;
  std::shared_ptr<const OperatorBook> book_;
  struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec modified{};
    bool operator==(const FileStamp& o) const;
  } book_stamp_;
  std::string book_error_;  // the last failure logged, so that it is logged once

  ChannelStarter channel_;
  std::function<void(const std::string&)> signed_out_;

  boost::asio::thread_pool checker_{1};
  std::atomic<int> checks_waiting_{0};
};

// The console's routes: /console, /console/signin, /console/signout,
// /console/ws,
// /console/session, and the page's script and stylesheet.
void AddConsoleRoutes(Router& router, Console& console);

}  // namespace quorvel
