// A visitor's side of the visitor channel on a raw WebSocket client, with the
// core's own key agreement and sealing: enough to open a session, send
// sealed messages and open replies.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/aes_gcm.hpp"
#include "core/base64.hpp"
#include "core/hex.hpp"
#include "core/json_writer.hpp"
#include "core/message.hpp"
#include "core/session.hpp"
#include "relay_fixture.hpp"
#include "server/relay/frame_reader.hpp"
#include "support/ws_client.hpp"

namespace quorvel::testing {

class TestVisitor {
 public:
  explicit TestVisitor(uint16_t port, int receive_buffer = 0) : ws_(port, receive_buffer) {}

  WsClient& Ws() { return ws_; }
  const std::string& SessionId() const { return session_id_; }

  // Sends "/create:" with a fresh key and agrees the session key from the
  // answer; false when no session line came.
  bool Create() { return Handshake("/create:"); }

  // Resumes a session with "/open:"; the next message carries the number
  // after the relay's SeqInMax, as a client that resends would.
  bool Resume(const std::string& session_id) { return Handshake("/open:" + session_id + ":"); }

  uint64_t SeqOut() const { return seq_out_; }

 private:
  bool Handshake(const std::string& command) {
    session_ = std::make_shared<Session>();
    if (session_->NewPrivkey()) return false;
    ws_.Send(0x1, command + Base64Encode(*session_->Pubkey()));
    const WsFrame line = ws_.NextData();
    // "/session:<id>:<server key>:<salt>:<seq out>:<seq in max>"
    std::vector<std::string> parts;
    for (size_t start = 0, colon; start <= line.payload.size(); start = colon + 1) {
      colon = line.payload.find(':', start);
      if (colon == std::string::npos) colon = line.payload.size();
      parts.push_back(line.payload.substr(start, colon - start));
    }
    if (parts.size() != 6 || parts[0] != "/session") return false;
    Result<Uuid> id = ParseUuid(parts[1]);
    Result<std::vector<uint8_t>> server_key = Base64Decode(parts[2]);
    Result<std::vector<uint8_t>> salt = Base64Decode(parts[3]);
    if (!id || !server_key || !salt) return false;
    session_->Id = *id;
    session_id_ = parts[1];
    seq_out_ = std::stoull(parts[4]);
    seq_ = std::stoull(parts[5]);
    return !session_->DeriveSharedKey(*server_key, *salt);
  }

 public:

  // The frame of a sealed message with the given number.
  std::string Sealed(const std::string& text, uint64_t seq) {
    Message m = NewMessage(text, session_, false);
    m.IsEncrypted = false;
    m.SeqNum = seq;
    if (m.Encrypt()) return {};
    return JsonWriter()
        .String("content", m.Content)
        .Uint("seq_num", seq)
        .Bool("is_encrypted", true)
        .String("salt", HexEncode(m.Salt))
        .Finish();
  }

  void SendMessage(const std::string& text) { ws_.Send(0x1, text.empty() ? SealedEmpty(++seq_) : Sealed(text, ++seq_)); }

  // A sealed empty text, which the relay's own sealing refuses to make but a
  // browser's Web Crypto makes without complaint.
  std::string SealedEmpty(uint64_t seq) {
    Message m = NewMessage("", session_, false);
    m.SeqNum = seq;
    if (m.generateSalt()) return {};
    Result<Nonce> nonce = m.deriveNonce();
    Result<AesGcm> gcm = AesGcm::New(session_->SharedKey);
    std::vector<uint8_t> tag(AesGcm::kTagSize);
    if (!nonce || !gcm || gcm->Seal(*nonce, {}, tag)) return {};
    return JsonWriter()
        .String("content", Base64Encode(tag))
        .Uint("seq_num", seq)
        .Bool("is_encrypted", true)
        .String("salt", HexEncode(m.Salt))
        .Finish();
  }

  // The plain text of a message frame from the relay, if it opens.
  std::optional<std::string> Open(const std::string& frame_text) {
    Result<VisitorFrame> frame = ReadVisitorFrame(frame_text);
    if (!frame) return std::nullopt;
    Result<std::vector<uint8_t>> salt = HexDecode(frame->Salt);
    if (!salt) return std::nullopt;
    Message m;
    m.Id.bytes[0] = 1;
    m.Session = session_;
    // The visitor's own messages come back in its history.
    m.IsResponse = frame_text.find("\"is_response\":false") == std::string::npos;
    m.IsEncrypted = true;
    m.SeqNum = frame->SeqNum;
    m.Salt = *salt;
    m.Content = frame->Content;
    if (m.Decrypt()) return std::nullopt;
    return m.Content;
  }

 private:
  WsClient ws_;
  std::shared_ptr<Session> session_;
  std::string session_id_;
  uint64_t seq_ = 0;
  uint64_t seq_out_ = 0;
};

}  // namespace quorvel::testing
