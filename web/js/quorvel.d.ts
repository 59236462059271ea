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
}

export type QuorvelMessageHandler = (message: QuorvelMessage) => void;
export type QuorvelOpenHandler = (event: Event) => void;
export type QuorvelCloseHandler = (event: CloseEvent) => void;
export type QuorvelErrorHandler = (event: Event) => void;

export interface QuorvelOptions {
  /** Name of the session cookie; default "quorvel_session". */
  cookie_name?: string;
  onMessage?: QuorvelMessageHandler;
  onOpen?: QuorvelOpenHandler;
  onClose?: QuorvelCloseHandler;
  onError?: QuorvelErrorHandler;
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

  /**
   * Opens the socket and agrees a session key, resuming the session named in
   * the cookie. Resolves at once when the socket is already open; rejects when
   * the handshake fails (for example "handshake timeout waiting for /session").
   */
  connect(): Promise<void>;

  /**
   * Encrypts and sends one message. Resolves to `Date.now()` after the frame
   * was handed to the socket; rejects with "socket not open" or
   * "shared key is not initialized".
   */
  send(text: string, metadata?: string): Promise<number>;

  /** Closes the socket; defaults 1000 and "normal". Does nothing without a socket. */
  close(code?: number, reason?: string): void;

  /** Forgets the session: the next `connect` starts a new one. */
  clearSessionCookie(): void;
}

declare global {
  interface Window {
    /** Set when the module is loaded, for pages without module imports. */
    Quorvel: typeof Quorvel;
  }
}
