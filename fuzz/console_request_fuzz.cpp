// One request of an operator's console page, read on the console channel:
// what it accepts is within its bounds and names a session that reads back.
#include <boost/json.hpp>

#include "fuzz_support.hpp"
#include "server/relay/console_frames.hpp"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Result<ConsoleRequest> request = ReadConsoleRequest(fuzz::Text(data, size));
  if (!request) return 0;
  const std::string session = request->session.String();
  fuzz::Check(ParseUuid(session).Ok() && *ParseUuid(session) == request->session, "session id reads back");
  if (request->kind == ConsoleRequest::Kind::kReply) {
    fuzz::Check(!request->text.empty() && request->text.size() <= kMaxOperatorReply, "reply within its bounds");
    // What the consoles are sent of it is JSON that gives the text back.
    MessageRow row;
    row.Id = session;
    row.SessionId = session;
    row.IsResponse = true;
    row.Content = request->text;
    row.Operator = "alice";
    boost::system::error_code ec;
    const boost::json::value frame = boost::json::parse(MessageFrame(row), ec);
    fuzz::Check(!ec, "message frame is JSON");
    fuzz::Check(frame.at("message").at("text").as_string() == request->text, "text reads back");
  }
  return 0;
}
