/*
 * Converts between messages and stored rows, with ids as text in the row and parsed on the way
 * back.
 */
#include "server/store/rows.hpp"

namespace quorvel {

// The values follow MessageRow's field order; Operator, the last field, is left empty.
MessageRow RowOf(const Message& m) {
  return MessageRow{m.Id.String(), m.SessionId.String(), m.IsResponse, m.Content, m.CreatedAt, m.SeqNum, m.Metadata, m.Actions};
}

Result<Message> MessageOf(MessageRow row) {
  Result<Uuid> id = ParseUuid(row.Id);
  if (!id) return id.Err().Wrap("stored message id");
  Result<Uuid> session_id = ParseUuid(row.SessionId);
  if (!session_id) return session_id.Err().Wrap("stored session id");
  Message m;
  m.Id = *id;
  m.SessionId = *session_id;
  m.IsResponse = row.IsResponse;
  m.Content = std::move(row.Content);
  m.CreatedAt = row.CreatedAt;
  m.SeqNum = row.SeqNum;
  m.Metadata = std::move(row.Metadata);
  m.Actions = std::move(row.Actions);
  return m;
}

}  // namespace quorvel
