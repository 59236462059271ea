// Many SDK instances in one Node process against a real relay, each like a
// page in a browser of its own: its own session cookie (one jar, a cookie
// name per visitor) and its own socket address (a query the relay ignores),
// by which the test sees the session lines and closes of each visitor's
// sockets. Streamed replies are watched as a page shows them: each stream's
// text grows until its final reply replaces it.
import WebSocket from 'ws';

import Quorvel from '../../web/js/quorvel.js';
import { installBrowserDoubles } from './browser_doubles.mjs';

const owners = new Map();

class WatchedWebSocket extends WebSocket {
  constructor(url, ...rest) {
    super(url, ...rest);
    owners.get(String(url))?.watch(this);
  }
}

// Installs the browser doubles with a WebSocket that reports to its visitor.
export function installCrowd() {
  owners.clear();
  return installBrowserDoubles({ webSocket: WatchedWebSocket });
}

export class SdkVisitor {
  constructor(index, publicUrl) {
    this.index = index;
    this.url = `${publicUrl}?visitor=${index}`;
    owners.set(this.url, this);
    this.sent = [];
    this.sends = [];
    this.refused = [];
    // "r<seq>" / "v<seq>" -> content, as onMessage delivered it.
    this.shown = new Map();
    this.shownTwice = 0;
    // Streams as shown: tag -> text so far, until the final reply comes.
    this.streaming = new Map();
    this.streamsEnded = new Set();
    this.streamUpdates = 0;
    this.finalsLive = 0;
    this.finalsTwice = 0;
    this.updatesAfterFinal = [];
    // Finals whose text does not begin with what their stream showed.
    this.finalsUnlikeStream = [];
    this.sessionLines = 0;
    this.sessionIds = new Set();
    this.seqInMax = 0;
    this.closedAt = null;
    this.reconnectMs = [];
    this.leaving = false;
    this.sdk = new Quorvel(this.url, {
      reconnect: true,
      cookie_name: `quorvel_session_${index}`,
      onMessage: (m) => this.show(m),
      onStream: (update) => this.showStream(update),
    });
  }

  get sessionId() { return this.sdk.session_id; }

  connect() { return this.sdk.connect(); }

  // Sends without waiting, as a page does while the SDK is reconnecting.
  send(text) {
    this.sent.push(text);
    this.sends.push(this.sdk.send(text).catch((err) => this.refused.push(`${text}: ${err.message}`)));
  }

  show(m) {
    const key = `${m.is_response ? 'r' : 'v'}${m.seq_num}`;
    if (this.shown.has(key)) this.shownTwice += 1;
    this.shown.set(key, m.content);
    if (typeof m.stream !== 'string') return;
    // The live final reply of a stream: it takes the place of the streamed text.
    this.finalsLive += 1;
    if (this.streamsEnded.has(m.stream)) this.finalsTwice += 1;
    this.streamsEnded.add(m.stream);
    const streamed = this.streaming.get(m.stream);
    if (streamed !== undefined && !m.content.startsWith(streamed)) this.finalsUnlikeStream.push(`${key} ${m.stream}`);
    this.streaming.delete(m.stream);
  }

  showStream({ stream, text, dropped }) {
    if (dropped) {
      this.streaming.delete(stream);
      return;
    }
    this.streamUpdates += 1;
    if (this.streamsEnded.has(stream)) this.updatesAfterFinal.push(stream);
    this.streaming.set(stream, text);
  }

  watch(ws) {
    let hadSession = false;
    ws.addEventListener('message', ({ data }) => {
      if (typeof data !== 'string' || !data.startsWith('/session:')) return;
      const parts = data.split(':');
      hadSession = true;
      this.sessionLines += 1;
      this.sessionIds.add(parts[1]);
      this.seqInMax = Math.max(this.seqInMax, Number(parts[5]));
      if (this.closedAt !== null) {
        this.reconnectMs.push(performance.now() - this.closedAt);
        this.closedAt = null;
      }
    });
    ws.addEventListener('close', () => {
      if (hadSession && !this.leaving && this.closedAt === null) this.closedAt = performance.now();
    });
  }

  // Closes the session and opens it again: the relay replays the history and
  // the SDK delivers what it had not delivered before.
  async resume() {
    this.leaving = true;
    this.sdk.close();
    await this.sdk.connect();
  }

  close() {
    this.leaving = true;
    this.sdk.close();
  }
}
