#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// The answer to one HTTP request. A handler sets headers, fixes the status
// and adds body bytes; the connection sends the answer once the handler has
// returned, adding the framing (Date, Content-Length, Connection). One
// writer serves every request of a connection and keeps its buffers, so
// building an answer stops allocating after the first few requests.
class ResponseWriter {
 public:
  // Sets a header, replacing any of the same name. Names match without
  // regard to ASCII case and are written as first given.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The header's value, or null when it is not set.
  const std::string* Get(std::string_view name) const;

  // Fixes the status; later calls change nothing. Without a call the status
  // is 200.
  void WriteHeader(int status);
  // Adds a copy of the bytes to the body; fixes the status at 200 unless it
  // was fixed before.
  void Write(std::string_view bytes);
  // Like Write, without the copy: the bytes must stay unchanged until the
  // answer is sent (embedded files, values fixed at start-up).
  void WriteStatic(std::string_view bytes);

  int Status() const { return status_ != 0 ? status_ : 200; }

  // Forgets the answer, keeping the buffers.
  void Reset();

  // Completes the answer for the wire. A status that allows no body (1xx,
  // 204, 304) drops Content-Type, Content-Length and the body; `omit_body`
  // (HEAD) keeps the headers of the full answer and leaves out only the body.
  void Finish(bool http10, bool keep_alive, bool omit_body);
  // After Finish: the status line and headers, and the body in pieces.
  std::string_view Head() const { return head_; }
  const std::vector<std::string_view>& Body() const { return body_; }

 private:
  struct Field {
    std::string name;
    std::string value;
  };
  struct Piece {
    const char* data;  // null: the piece lives in owned_ at `offset`
    size_t offset;
    size_t size;
  };

  Field* Find(std::string_view name);
  void AddPiece(Piece piece);

  int status_ = 0;
  std::vector<Field> fields_;  // the first count_ are in use
  size_t count_ = 0;
  std::vector<Piece> pieces_;
  std::string owned_;
  size_t body_size_ = 0;
  std::string head_;
  std::vector<std::string_view> body_;
};

// The standard reason phrase of a status ("Not Found"), or empty.
std::string_view StatusText(int status);

// The plain-text error answer: replaces Content-Type, adds
// "X-Content-Type-Options: nosniff", drops Content-Length and writes the
// status and the text with a line feed as the body. Headers set before stay.
void WriteError(ResponseWriter& w, std::string_view text, int status);

// 404 with the body "404 page not found\n".
void WriteNotFound(ResponseWriter& w);

// 301 to `location` (already encoded for a header); GET and HEAD get a short
// HTML body naming the new address.
void WriteRedirect(ResponseWriter& w, std::string_view location, std::string_view method);

}  // namespace quorvel
