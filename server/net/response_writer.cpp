/*
 * Collects one HTTP answer and turns it into the status line, headers and body views to send.
 * Handlers set fields and add body pieces, directly or through the helpers at the end; Finish then
 * adds the framing and fills head_ and body_, and Reset readies the writer for the next answer.
 * The body views point into owned_ or into the caller's static bytes, so they hold only until the
 * next Write or Reset. Field slots past count_ are spare and keep their string buffers.
 */
#include "server/net/response_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>


namespace quorvel {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  // The four-iterator form also compares the lengths, so a name that is only a prefix of the other
  // does not match.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lx = static_cast<char>(x >= 'A' && x <= 'Z' ? x + 32 : x);
    const auto ly = static_cast<char>(y >= 'A' && y <= 'Z' ? y + 32 : y);
    return lx == ly;
  });
}

bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

void AppendNumber(std::string& out, uint64_t n) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

// The current time as an HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT"),
// formatted at most once a second per thread.
std::string_view HttpDate() {
  // One cache per thread needs no lock. The returned view points into it and changes when this
  // thread formats a later second, so it is to be copied at once, as Finish does.
  thread_local std::time_t cached_second = -1;
  thread_local std::array<char, 32> cached{};
  thread_local size_t cached_len = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    cached_len = std::strftime(cached.data(), cached.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_second = now;
  }
  return {cached.data(), cached_len};
}

}  // namespace

ResponseWriter::Field* ResponseWriter::Find(std::string_view name) {
  for (size_t i = 0; i < count_; ++i) {
    if (EqualFold(fields_[i].name, name)) return &fields_[i];
  }
  return nullptr;
}

const std::string* ResponseWriter::Get(std::string_view name) const {
  for (size_t i = 0; i < count_; ++i) {
    if (EqualFold(fields_[i].name, name)) return &fields_[i].value;
  }
  return nullptr;
}

void ResponseWriter::Set(std::string_view name, std::string_view value) {
  if (Field* f = Find(name)) {
    f->value.assign(value);
    return;
  }
  // A slot freed by Del or Reset is used again before the vector grows.
  if (count_ == fields_.size()) fields_.emplace_back();
  Field& f = fields_[count_++];
  f.name.assign(name);
  f.value.assign(value);
}

void ResponseWriter::Del(std::string_view name) {
  for (size_t i = 0; i < count_; ++i) {
    if (EqualFold(fields_[i].name, name)) {
      // Keep the order of the others; the freed slot moves behind them.
      std::rotate(fields_.begin() + static_cast<std::ptrdiff_t>(i),
                  fields_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                  fields_.begin() + static_cast<std::ptrdiff_t>(count_));
      // The rotation moved the removed field to the end of the used range, [A, B, C] without A
      // becoming [B, C, A], so the smaller count drops it. Set keeps names unique, so one removal
      // is enough.
      --count_;
      return;
    }
  }
}

void ResponseWriter::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

void ResponseWriter::AddPiece(Piece piece) {
  // Comes before the empty check, so even an empty Write fixes the status at 200 when none was
  // set.
  WriteHeader(200);
  if (piece.size == 0) return;
  pieces_.push_back(piece);
  body_size_ += piece.size;
}

void ResponseWriter::Write(std::string_view bytes) {
  // The piece keeps an offset rather than a pointer, since a later append may move owned_ to a new
  // buffer.
  const size_t offset = owned_.size();
  owned_.append(bytes);
  AddPiece({nullptr, offset, bytes.size()});
}

void ResponseWriter::WriteStatic(std::string_view bytes) { AddPiece({bytes.data(), 0, bytes.size()}); }

void ResponseWriter::Reset() {
  status_ = 0;
  count_ = 0;
  pieces_.clear();
  owned_.clear();
  body_size_ = 0;
  head_.clear();
  body_.clear();
}

void ResponseWriter::Finish(bool http10, bool keep_alive, bool omit_body) {
  const int status = Status();
  const bool body_allowed = BodyAllowed(status);

  body_.clear();
  // Offsets become pointers only now that all pieces are in.
  for (const Piece& p : pieces_) {
    body_.emplace_back(p.data != nullptr ? p.data : owned_.data() + p.offset, p.size);
  }

  // Framing is the server's; a handler's own framing headers would lie.
  Del("Content-Length");
  Del("Transfer-Encoding");
  if (!body_allowed) Del("Content-Type");

  head_.clear();
  head_ += http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  AppendNumber(head_, static_cast<uint64_t>(status));
  head_ += ' ';
  const std::string_view reason = StatusText(status);
  // A status without a known phrase still gets a text: 299 is sent as "299 status code 299".
  if (reason.empty()) {
    head_ += "status code ";
    AppendNumber(head_, static_cast<uint64_t>(status));
  } else {
    head_ += reason;
  }
  head_ += "\r\n";
  for (size_t i = 0; i < count_; ++i) {
    head_ += fields_[i].name;
    head_ += ": ";
    head_ += fields_[i].value;
    head_ += "\r\n";
  }
  if (Get("Date") == nullptr) {
    head_ += "Date: ";
    head_ += HttpDate();
    head_ += "\r\n";
  }
  if (body_allowed) {
    head_ += "Content-Length: ";
    AppendNumber(head_, body_size_);
    head_ += "\r\n";
  }
  // HTTP/1.1 connections persist by default and HTTP/1.0 ones do not, so keeping the connection
  // needs a header only for 1.0.
  if (!keep_alive) {
    head_ += "Connection: close\r\n";
  } else if (http10) {
    head_ += "Connection: keep-alive\r\n";
  }
  head_ += "\r\n";

  // Done last, after Content-Length was taken from body_size_, so the headers still state the
  // length of a body left out through omit_body.
  if (!body_allowed || omit_body) body_.clear();
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return {};
  }
}

void WriteError(ResponseWriter& w, std::string_view text, int status) {
  w.Del("Content-Length");
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  // The line feed counts in the length: "404 page not found" is 18 bytes and goes out as 19.
  w.WriteStatic("\n");
}

void WriteNotFound(ResponseWriter& w) { WriteError(w, "404 page not found", 404); }

void WriteRedirect(ResponseWriter& w, std::string_view location, std::string_view method) {
  w.Set("Location", location);
  const bool get = method == "GET";
  if (get || method == "HEAD") w.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(301);
  if (!get) return;
  std::string link = "<a href=\"";
  // The location lands in a quoted HTML attribute, so characters that could end the attribute or
  // be read as HTML are written as entities.
  for (const char c : location) {
    switch (c) {
      case '&': link += "&amp;"; break;
      case '<': link += "&lt;"; break;
      case '>': link += "&gt;"; break;
      case '"': link += "&#34;"; break;
      case '\'': link += "&#39;"; break;
      default: link += c;
    }
  }
  w.Write(link);
  w.WriteStatic("\">Moved Permanently</a>.\n\n");
}

}  // namespace quorvel
