// The switchboard's verbs for the operators' consoles: the list and the
// pages of a conversation from the store, an operator's reply, take-over
// and hand-back, the visitor's typing, and keeping every console (here and
// on the other relays) current. The rest of the switchboard is in
// switchboard.cpp.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "core/json_writer.hpp"
#include "server/relay/console_frames.hpp"
#include "server/relay/reply_router.hpp"
#include "server/relay/switchboard.hpp"

namespace quorvel {

// ---- The operators' consoles.

namespace {

// How many conversations the list shows, and messages a page holds.
constexpr size_t kListedConversations = 200;
constexpr size_t kPageMessages = 50;
// How often the changed list items go out, how many at most each time, and
// how often a relay of a shared store reads the holds again.
constexpr auto kConsoleTick = std::chrono::milliseconds(250);
// With a tick every 250 ms, at most 4 x 64 = 256 changed items a second go to the consoles,
// however many conversations change.
constexpr size_t kItemsPerTick = 64;
constexpr auto kHoldsReread = std::chrono::seconds(5);

}  // namespace

// Join gives the number of consoles after the change. Only the step from none to one is announced,
// as a second console does not alter whether this relay has operators.
void Switchboard::ConsoleJoined(ConsoleLink* link) {
  if (desk_.Join(link) == 1 && router_) router_->PresenceChanged();
}

// The mirror of ConsoleJoined: presence changes only when the last console has gone.
void Switchboard::ConsoleLeft(ConsoleLink* link) {
  if (desk_.Leave(link) == 0 && router_) router_->PresenceChanged();
}

std::string Switchboard::ItemOf(const ConversationRow& row) {
  bool online = false;
  // Online means a live connection on this relay or an earlier "online" note from another one. A
  // row whose session id does not parse is still listed, as offline.
  if (Result<Uuid> id = ParseUuid(row.SessionId)) online = hub_.Route(*id) != nullptr || desk_.OnlineElsewhere(*id);
  return ConversationItem(row, online);
}

boost::asio::awaitable<Result<std::string>> Switchboard::ConversationList() {
  Result<std::vector<ConversationRow>> rows = co_await store_->ListConversations(kListedConversations);
  if (!rows) co_return rows.Err();
  std::vector<std::string> items;
  items.reserve(rows->size());
  for (const ConversationRow& row : *rows) items.push_back(ItemOf(row));
  co_return ConversationsFrame(items);
}

boost::asio::awaitable<Result<std::string>> Switchboard::ConversationPage(const Uuid& session,
                                                                          std::optional<Uuid> before) {
  // One more than a page: whether there are older ones. (The arguments are
  // named: a conditional's temporary in a co_await expression is destroyed
  // twice by this compiler.)
  const std::string id = session.String();
  const std::string before_id = before ? before->String() : std::string();
  Result<std::vector<MessageRow>> rows = co_await store_->LoadMessagesBefore(id, before_id, kPageMessages + 1);
  if (!rows) co_return rows.Err();
  // With 51 rows read, `more` is true and the last row is dropped, so the page holds 50. With
  // exactly 50 rows nothing is dropped and `more` is false, which spares the console a request for
  // an empty page.
  const bool more = rows->size() > kPageMessages;
  if (more) rows->pop_back();
  co_return HistoryFrame(session, *rows, before.has_value(), more);
}

boost::asio::awaitable<std::optional<ReplyRefused>> Switchboard::OperatorReply(const Uuid& session,
                                                                               const std::string& name,
                                                                               std::string text) {
  // Refused before anything is routed or stored, so the operator can send the same text again
  // later.
  if (shutting_down_) {
    co_return ReplyRefused{ReplyRefused::Why::kNotStored, Error("the relay is shutting down")};
  }
  BackendReply reply{BackendReply::Kind::kReply, std::move(text), {}, session, {}, {}, false};
  PendingReply pending = co_await RouteReply(std::move(reply));
  // The name must be set before FileReply, which takes the pending reply over by move.
  pending.Operator = name;
  std::optional<ReplyRefused> refused = co_await FileReply(std::move(pending));
  if (!refused) {
    metrics_.ConsoleReplies.Add();
    logger_.Info("operator reply", "operator", name, "session_id", session.String());
  }
  co_return refused;
}

// Changes the holder in the store first, then in memory, then tells the consoles and the other
// relays. `session` and `name` are references used again after the store has answered, so the
// caller must keep both alive until the coroutine ends.
boost::asio::awaitable<Result<bool>> Switchboard::Hold(const Uuid& session, const std::string& name, bool take) {
  const std::string id = session.String();
  // A named string for the same reason as in ConversationPage: no conditional's temporary inside
  // the co_await expression.
  const std::string holder = take ? name : std::string();
  Result<bool> set = co_await store_->SetHolder(id, holder);
  // On an error, or when the store reports false, holds_ stays as it was, so memory never shows a
  // hold the store did not take.
  if (!set || !*set) co_return set;
  holds_.Set(session, take ? name : std::string());
  if (take) {
    metrics_.ConsoleTakeOvers.Add();
    logger_.Info("operator take-over", "operator", name, "session_id", session.String());
  } else {
    metrics_.ConsoleHandBacks.Add();
    logger_.Info("operator hand-back", "operator", name, "session_id", session.String());
  }
  if (WantsEvents()) Emit(HandoverEvent(session, take));
  desk_.Mark(session);
  // Published without asking OthersHaveConsoles, unlike typing and messages: OnDeskNote keeps
  // holds_ up to date on a relay even if it has no console.
  if (router_) {
    router_->PublishDesk(JsonWriter()
                             .String("type", "hold")
                             .String("session_id", session.String())
                             .String("holder", take ? name : std::string())
                             .Finish());
  }
  co_return true;
}

// Typing is passed on and not stored, and it marks no list item: a console that is not watching
// the session gets nothing.
void Switchboard::VisitorTyping(const Uuid& session, bool typing) {
  if (desk_.Any()) desk_.ToWatchers(session, VisitorTypingFrame(session, typing));
  if (router_ && router_->OthersHaveConsoles()) {
    router_->PublishDesk(
        JsonWriter().String("type", "typing").String("session_id", session.String()).Bool("typing", typing).Finish());
  }
}

void Switchboard::NoteForConsoles(const MessageRow& row) {
  if (desk_.Any()) {
    if (Result<Uuid> session = ParseUuid(row.SessionId)) {
      // The watchers get the message itself at once; the mark makes the conversation's list item
      // go out to all consoles with a later tick.
      desk_.ToWatchers(*session, MessageFrame(row));
      desk_.Mark(*session);
    }
  }
  // Id only, as for a forwarded reply: the text is read from the store.
  if (router_ && router_->OthersHaveConsoles()) {
    router_->PublishDesk(JsonWriter()
                             .String("type", "message")
                             .String("session_id", row.SessionId)
                             .String("id", row.Id)
                             .String("operator", row.Operator)
                             .Finish());
  }
}

// Applies a note from another relay to this relay's memory and consoles, without publishing it
// again. A note that is not a JSON object, has no valid session id or has an unknown type is
// dropped.
void Switchboard::OnDeskNote(const std::string& note) {
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(note, ec);
  const boost::json::object* o = ec ? nullptr : parsed.if_object();
  if (o == nullptr) return;
  // A missing member, or one of another type, reads as empty text. For "holder" that is the same
  // as a hand-back.
  const auto text = [o](std::string_view name) -> std::string {
    const boost::json::value* v = o->if_contains(name);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  const auto flag = [o](std::string_view name) {
    const boost::json::value* v = o->if_contains(name);
    return v != nullptr && v->is_bool() && v->get_bool();
  };
  Result<Uuid> session = ParseUuid(text("session_id"));
  if (!session) return;
  const std::string type = text("type");
  if (type == "hold") {
    holds_.Set(*session, text("holder"));
    desk_.Mark(*session);
  } else if (type == "online") {
    desk_.SetOnlineElsewhere(*session, flag("online"));
    desk_.Mark(*session);
  } else if (type == "typing") {
    if (desk_.Any()) desk_.ToWatchers(*session, VisitorTypingFrame(*session, flag("typing")));
  } else if (type == "message") {
    Result<Uuid> id = ParseUuid(text("id"));
    // Without a console here nobody would see the message, so the store is not read.
    if (!id || !desk_.Any()) return;
    // The executor is the one KeepConsolesCurrent left; message notes that arrive before it has
    // started are dropped. It is copied under the lock and used after the lock is released.
    std::optional<boost::asio::any_io_executor> executor;
    {
      std::lock_guard lock(console_executor_mu_);
      executor = console_executor_;
    }
    if (!executor) return;
    // This function cannot wait for the store, so a detached coroutine does. ShowForwardedMessage
    // takes its arguments by value because it outlives the locals here.
    boost::asio::co_spawn(*executor, ShowForwardedMessage(*session, *id, text("operator")), boost::asio::detached);
  }
}

boost::asio::awaitable<void> Switchboard::ShowForwardedMessage(Uuid session, Uuid id, std::string author) {
  // Marked before the read, so the list item is refreshed even if the message cannot be found.
  desk_.Mark(session);
  Result<std::optional<MessageRow>> row = co_await store_->FindMessage(id.String());
  // The row must belong to the session the note names; otherwise the text would appear in another
  // conversation.
  if (!row || !row->has_value() || (*row)->SessionId != session.String()) co_return;
  (*row)->Operator = std::move(author);
  desk_.ToWatchers(session, MessageFrame(**row));
}

// Loads the holds once, then ticks until shutdown. The flag is looked at once per round, so the
// loop ends only after the wait or the store reads under way.
boost::asio::awaitable<void> Switchboard::KeepConsolesCurrent() {
  {
    std::lock_guard lock(console_executor_mu_);
    console_executor_ = co_await boost::asio::this_coro::executor;
  }
  if (Result<std::vector<std::pair<std::string, std::string>>> held = co_await store_->LoadHolders()) {
    holds_.Replace(*held);
  } else {
    logger_.Warn("holds not read", "error", held.Err());
  }
  boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
  auto reread_at = std::chrono::steady_clock::now() + kHoldsReread;
  while (!shutting_down_) {
    tick.expires_after(kConsoleTick);
    co_await tick.async_wait(boost::asio::use_awaitable);
    if (store_->Shared() && std::chrono::steady_clock::now() >= reread_at) {
      // The next time is set before the read, so a failed read is tried again after five seconds
      // and not at every tick. The holds already known stay in place meanwhile.
      reread_at = std::chrono::steady_clock::now() + kHoldsReread;
      if (Result<std::vector<std::pair<std::string, std::string>>> held = co_await store_->LoadHolders()) {
        holds_.Replace(*held);
      }
    }
    if (!desk_.Any()) {
      // With no console the marks are thrown away instead of piling up: a console that joins later
      // is sent the whole list first.
      desk_.TakeMarks(OperatorDesk::kMaxMarks);
      continue;
    }
    for (const Uuid& session : desk_.TakeMarks(kItemsPerTick)) {
      // The row is read now and not when it was marked, so the item shows the latest state. A
      // conversation that has since gone, or cannot be read, is skipped.
      Result<std::optional<ConversationRow>> row = co_await store_->FindConversation(session.String());
      if (row && row->has_value()) desk_.ToAll(ConversationFrame(ItemOf(**row)));
    }
  }
}

}  // namespace quorvel
