#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "server/store/claim_ledger.hpp"

namespace quorvel {

class PgConn;

// Tells a relay with backends when messages wait for one: a connection of
// its own LISTENs on the channel that storing an unclaimed message notifies,
// and once a second it also keeps the relay's claims (ClaimLedger) and pokes
// anyway (claims of a relay that died run out without a notification).
// Keeping the claims is, in this order: removing the records of delivered
// messages whose removal failed, letting go of claims of unknown outcome,
// and renewing the rest, so that they hold while the relay lives. It runs on
// a thread of its own, which is the only one that ever waits on its
// connection; it reconnects by itself.
class PgWatcher {
 public:
  // `on_waiting` is called on the watcher's thread; the relay's claims are
  // renewed only while `holding` says it has backends to write them to, so
  // that what it claimed before its last backend left goes to the others.
  PgWatcher(std::string url, std::shared_ptr<ClaimLedger> ledger, std::function<void()> on_waiting,
            std::function<bool()> holding);
  ~PgWatcher();
  PgWatcher(const PgWatcher&) = delete;
  PgWatcher& operator=(const PgWatcher&) = delete;

  // False while its connection is down.
  bool Listening() const { return listening_; }

 private:
  void Loop();
  // One round of keeping the claims; false when the connection failed.
  bool KeepClaims(PgConn& conn);

  std::string url_;
  std::shared_ptr<ClaimLedger> ledger_;
  std::function<void()> on_waiting_;
  std::function<bool()> holding_;
  int stop_fd_;  // an eventfd: written once to end the thread
  std::atomic<bool> listening_ = false;
  std::thread thread_;
};

}  // namespace quorvel
