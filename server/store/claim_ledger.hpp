#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorvel {

// What a relay's claims on waiting messages stand for, so that every claim
// it keeps alive in the shared store is one it can account for.
//
// A claim is accounted for while the relay holds its message (in memory, on
// its way to a backend), and after the message was written to a backend
// until its waiting record is removed. A failed connection to the store
// breaks that account in two ways:
//  - a removal that fails leaves the record of a delivered message behind.
//    Its outcome is known: it stays claimed and the removal is tried again,
//    and it is never handed to another relay;
//  - a statement that claims and fails may have claimed anyway (the commit
//    happened, the answer was lost). The relay holds nothing for those
//    rows: they are let go (settled) so that some relay delivers them. This
//    is the one case where a message may be written twice: its outcome is
//    truly unknown.
//
// Claims are taken under a name, a UUID like the relay's first one, which
// changes whenever a claiming statement fails. Settling lets go of the
// claims under the older names that the relay does not account for and
// moves the rest to the current name; it waits until no statement under an
// older name is still running, since one may be about to report what it
// claimed. Claims under the current name are never let go by it, so taking
// claims needs no lock against settling.
class ClaimLedger {
 public:
  ClaimLedger();
  ClaimLedger(const ClaimLedger&) = delete;
  ClaimLedger& operator=(const ClaimLedger&) = delete;

  // A statement that claims is about to run under `ticket.name`;
  // `message_id` is the message it claims when that is known beforehand
  // (one stored to be handed here).
  struct Ticket {
    uint64_t generation = 0;
    std::string name;
    std::optional<std::string> message_id;
  };
  Ticket Begin(std::optional<std::string> message_id = std::nullopt);
  // It ran: the relay holds `claimed` now, and the ticket's message unless
  // `took_ticket_message` is false (nothing was written).
  void Claimed(const Ticket& ticket, const std::vector<std::string>& claimed, bool took_ticket_message = true);
  // It failed: whatever it claimed is unknown, and settled later.
  void Failed(const Ticket& ticket);

  // The message was written to a backend; its record is being removed.
  void Delivered(const std::string& message_id);
  // The removals are done; or one failed and is to be tried again.
  void Removed(const std::vector<std::string>& message_ids);
  void RemoveFailed(const std::string& message_id);
  // Delivered messages whose removal failed.
  std::vector<std::string> ToRemove() const;

  // Every name this relay's claims may be under.
  std::vector<std::string> Names() const;

  // Claims under `release` go back to the others, except those of `keep`,
  // which stay this relay's under `keep_name`.
  struct Settlement {
    std::vector<std::string> release;
    std::string keep_name;
    std::vector<std::string> keep;
    uint64_t through = 0;  // the generation of keep_name
  };
  // The settlement due, when some claims are unknown and no statement that
  // may have taken them still runs.
  std::optional<Settlement> Unsettled() const;
  void Settled(const Settlement& settlement);
  // For a shutdown: all the relay's claims go back except those of
  // delivered messages whose records could not be removed, which run out.
  Settlement Final() const;

 private:
  mutable std::mutex mu_;
  uint64_t generation_ = 0;
  std::map<uint64_t, std::string> names_;   // of the generations not yet settled, and the current one
  std::map<uint64_t, int> running_;          // claiming statements still running, per generation
  std::unordered_set<std::string> held_;
  std::unordered_map<std::string, bool> delivered_;  // true: its removal failed
};

}  // namespace quorvel
