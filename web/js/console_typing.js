// The operator's typing as the visitor is told it: "true" when a key is
// pressed, again at most every 3 s while keys keep coming, and "false"
// after 4 s without a key, when the reply is sent or when the operator
// turns to another conversation.

const kRepeatMs = 3000;
const kIdleMs = 4000;

export class TypingSignal {
  // send(sessionId, typing) tells the relay.
  constructor(send) {
    this.send = send;
    this.sessionId = null;
    this.sentAt = 0;
    this.idle = null;
  }

  key(sessionId) {
    if (this.sessionId !== sessionId) this.stop();
    this.sessionId = sessionId;
    const now = Date.now();
    if (now - this.sentAt >= kRepeatMs) {
      this.send(sessionId, true);
      this.sentAt = now;
    }
    clearTimeout(this.idle);
    this.idle = setTimeout(() => this.stop(), kIdleMs);
  }

  stop() {
    clearTimeout(this.idle);
    this.idle = null;
    if (this.sessionId !== null && this.sentAt !== 0) this.send(this.sessionId, false);
    this.sentAt = 0;
  }
}
