// Type declarations of the Quorvel browser SDK (quorvel.js beside this
// file) for bundlers and editors.

/** One message handed to `onMessage`, already decrypted. */
export interface QuorvelMessage {
  /** The plain text. */
  content: string;
  /** Free text stored with the message ("" when none). */
  metadata: string;
  /** The sender's sequence number in this session. */
  seq_num: number;
  /** True for the backend's replies, false for the visitor's own messages (history). */
  is_response: boolean;
  /** When the relay stored the message, in milliseconds since 1970. */
  created_at: number;
  /**
   * The quick replies the backend offers with this reply, in its order;
   * empty when none (and always for the visitor's own messages).
   */
  actions: QuorvelAction[];
  /**
   * Set on the final reply of a streamed reply: the tag its deltas came
   * under (`QuorvelStreamUpdate.stream`). This reply's `content` replaces the
   * streamed text; no later delta of the stream reaches `onStream`. Absent
   * on other replies and in the replayed history.
   */
  stream?: string;
}

/** One quick reply: a button's text and what activating it sends. */
export interface QuorvelAction {
  /** What the button shows, 1 to 60 characters. */
  label: string;
  /** The text to send as the visitor's next message (`send(value)`), 1 to 500 characters. */
  value: string;
}

/**
 * A streamed reply as it grows, handed to `onStream` for every delta, in
 * order. A page shows `text` in one place per `stream` and replaces it with
 * the message whose `stream` is the same tag once that arrives.
 */
export interface QuorvelStreamUpdate {
  /** The stream's tag: 16 lower-case hex digits, the same for all its updates. */
  stream: string;
  /** The whole text streamed so far. */
  text: string;
  /**
   * The text this update brought: what was appended, or the whole text when
   * the relay resent it (a socket that opened while the stream went on).
   */
  delta: string;
  /**
   * True when the stream ends here without a final reply of its own: after a
   * lost socket the relay did not continue it, since it ended meanwhile and
   * its final reply comes as a message of the replayed history (delivered
   * right after this update), or since the session changed. The page takes
   * the stream's text away; `text` and `delta` are "".
   */
  dropped: boolean;
}

/**
 * Where the connection stands:
 * - "idle": `connect` was never called;
 * - "connecting": the first socket is opening or its handshake runs (with
 *   `reconnect`, also while waiting to try again before any session opened);
 * - "open": the session key is agreed; `send` goes out at once;
 * - "reconnecting": with `reconnect`, the open session was lost and the SDK
 *   is waiting to try again or trying; `send` waits for the resumed session;
 * - "closed": the socket closed and nothing will reopen it (`close`, or a lost
 *   socket without `reconnect`); `connect` starts again.
 */
export type QuorvelState = "idle" | "connecting" | "open" | "reconnecting" | "closed";

export type QuorvelMessageHandler = (message: QuorvelMessage) => void;
export type QuorvelStateHandler = (state: QuorvelState, previous: QuorvelState) => void;
export type QuorvelOpenHandler = (event: Event) => void;
export type QuorvelCloseHandler = (event: CloseEvent) => void;
export type QuorvelErrorHandler = (event: Event) => void;
/**
 * Called with true when the relay says the site's backend is typing, and with
 * false when it says it stopped, 10 s after the last "typing" without a new
 * one, when a reply or a streamed delta arrives, or when the socket closes.
 * Called only on a change.
 */
export type QuorvelTypingHandler = (typing: boolean) => void;
/**
 * The relay stored the message just sent but nobody (no backend, on any
 * relay) is there to answer it now; `text` is what the site says then
 * (QUORVEL_AWAY_TEXT). The message is answered when someone comes.
 */
export type QuorvelAwayHandler = (text: string) => void;
export type QuorvelStreamHandler = (update: QuorvelStreamUpdate) => void;

export interface QuorvelOptions {
  /** Name of the session cookie; default "quorvel_session". */
  cookie_name?: string;
  /**
   * Default false: a lost socket stays closed until the page calls `connect`.
   * When true (the chat widget's choice), a socket lost for any reason but
   * `close` is reopened after a random delay below 0.5 s, 1 s, 2 s ... up to
   * 30 s, at once when the browser comes back online or the page into view,
   * for as long as the page is open; the session is resumed with a fresh key.
   * Messages sent meanwhile wait and go out in order; a message the relay did
   * not store before the loss is sent again once; the replayed history
   * delivers only messages not delivered before.
   */
  reconnect?: boolean;
  onMessage?: QuorvelMessageHandler;
  onOpen?: QuorvelOpenHandler;
  onClose?: QuorvelCloseHandler;
  onError?: QuorvelErrorHandler;
  onStateChange?: QuorvelStateHandler;
  onTyping?: QuorvelTypingHandler;
  onStream?: QuorvelStreamHandler;
  onAway?: QuorvelAwayHandler;
}

/**
 * An end-to-end encrypted chat session with the relay's public WebSocket.
 * Works only in secure contexts (HTTPS pages, or pages from the local machine).
 */
export default class Quorvel {
  /**
   * @param url the relay's WebSocket address, absolute ("wss://relay.example.com/ws")
   *   or relative to the page ("/ws"). Nothing is opened until `connect`.
   */
  constructor(url: string, options?: QuorvelOptions);

  /** The WebSocket address used by the next `connect`. */
  url: string;
  /** Called with every message received, in order. */
  onMessage: QuorvelMessageHandler;
  /** Called with the socket's open event once the session key is agreed. */
  onOpen: QuorvelOpenHandler;
  /** Called with the socket's close event (the handler held when `connect` was called). */
  onClose: QuorvelCloseHandler;
  /** Called with the socket's error event (the handler held when `connect` was called). */
  onError: QuorvelErrorHandler;
  /** Called with the new and the previous `state` on every change. */
  onStateChange: QuorvelStateHandler;
  /** Called when the backend starts or stops typing; see `QuorvelTypingHandler`. */
  onTyping: QuorvelTypingHandler;
  /** Called when nobody is there to answer the message just sent; see `QuorvelAwayHandler`. */
  onAway: QuorvelAwayHandler;
  /**
   * Called with every piece of a streamed reply as it arrives; the reply's
   * final text then comes to `onMessage` with `stream` set.
   */
  onStream: QuorvelStreamHandler;
  /** Whether the backend is typing now, as last handed to `onTyping`. */
  readonly typing: boolean;
  /** Where the connection stands; see `QuorvelState`. */
  readonly state: QuorvelState;

  /**
   * Opens the socket and agrees a session key, resuming the session named in
   * the cookie. Resolves at once when the socket is already open; rejects when
   * the handshake fails (for example "handshake timeout waiting for /session").
   * With `reconnect` it keeps trying and resolves once a session is open;
   * it rejects only when `close` comes first.
   */
  connect(): Promise<void>;

  /**
   * Encrypts and sends one message. Resolves to `Date.now()` after the frame
   * was handed to the socket; rejects with "socket not open" or
   * "shared key is not initialized". With `reconnect`, a message sent while
   * the session is not open waits for it, and rejects with "socket not open"
   * only before `connect` or after `close`.
   */
  send(text: string, metadata?: string): Promise<number>;

  /**
   * Tells the relay that the visitor started (true) or stopped (false)
   * typing, for an operator who has the conversation open in the console.
   * Returns false, sending nothing, while no session is open.
   */
  sendTyping(typing: boolean): boolean;

  /**
   * Closes the socket; defaults 1000 and "normal". Does nothing without a
   * socket. With `reconnect` it also ends the retrying and refuses waiting sends.
   */
  close(code?: number, reason?: string): void;

  /** Forgets the session: the next `connect` starts a new one. */
  clearSessionCookie(): void;

  /**
   * Deletes the conversation at the relay (every message and the session),
   * then forgets the cookie and closes the socket for good. Only the
   * connection that opened the session can do it. Rejects, changing
   * nothing, when the socket is not open or the relay does not answer
   * within `timeoutMs` (default 10 s).
   */
  deleteConversation(timeoutMs?: number): Promise<void>;

  /**
   * Whether the cookie names a session that `connect` would resume, so that
   * a page can wait with its socket until the visitor starts a conversation.
   */
  hasSessionCookie(): boolean;
}

declare global {
  interface Window {
    /** Set when the module is loaded, for pages without module imports. */
    Quorvel: typeof Quorvel;
  }
}
