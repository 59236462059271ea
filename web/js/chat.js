// Chat: the controller of the widget page. Drives one Quorvel instance,
// shows the conversation and reports its open/minimised state to the host
// page, which sizes the iframe from it. The connection's state is one status
// line, shown only while the session is not open.
//
// A streamed reply is one bubble that grows, rendered again at most once a
// frame, and that becomes the final reply when it comes (the same element,
// so nothing flickers); the view follows it unless the visitor scrolled up,
// and then what the visitor reads stays where it is. Quick replies are
// buttons under the newest message when that is a reply offering them: a
// visitor's message (a chosen button's value is one) takes them away, and
// the same rule rebuilds them from the history after a reload.

const kMinimized = "chat--minimized";
const kIconMode = "chat--iconmode";
const kToggleType = "quorvel-widget:toggle";
const kHeaderSizeType = "quorvel-widget:header-size";
const kExpiredSessionCookie = "quorvel_session=; expires=Thu, 01 Jan 1970 00:00:00 GMT; path=/; SameSite=Lax";
const kDefaultGreeting = "Hello! How can we help you today?";
const kStatusText = {
  connecting: "Connecting…",
  reconnecting: "Reconnecting…",
  offline: "Offline. Messages will be sent when the connection is back.",
  closed: "Disconnected.",
};
// Scrolled up less than this from the bottom still counts as following the conversation.
const kFollowSlackPx = 24;
// The visitor's typing goes to the relay at most this often while keys
// come, and is taken back after this long without one.
const kTypingRepeatMs = 3000;
const kTypingPauseMs = 4000;

// Replies are read as a small part of markdown: paragraphs, **bold**,
// *italic*, `code`, fenced code blocks, bulleted and numbered lists, and
// web addresses as links. The reply becomes DOM nodes made here, text only
// ever as text nodes: no markup from a message is ever parsed as HTML, and
// only http and https addresses become links.
const kFence = /^\s*```/;
const kBullet = /^\s*[-*+]\s+(.*)$/;
const kNumbered = /^\s*(\d{1,9})[.)]\s+(.*)$/;
const kInline = new RegExp([
  "(`+)([^`]|[^`][\\s\\S]*?[^`])\\1(?!`)", // `code`
  "\\*\\*(?=\\S)([\\s\\S]*?\\S)\\*\\*", // **bold**
  "__(?=\\S)([\\s\\S]*?\\S)__", // __bold__
  "\\*(?=\\S)([\\s\\S]*?\\S)\\*", // *italic*
  "(^|[^\\w])_(?=[^\\s_])([\\s\\S]*?\\S)_(?!\\w)", // _italic_, not inside snake_case nor __bold__
  "\\bhttps?:\\/\\/[^\\s<>\"'`]+", // a web address
].join("|"), "g");

function element(tag, children = []) {
  const el = document.createElement(tag);
  el.append(...children);
  return el;
}

// A link for the address, or null; trailing punctuation stays text.
function linkTo(candidate) {
  let address = candidate;
  while (/[.,;:!?'")\]]$/.test(address)) {
    // A closing parenthesis that one in the address opened is part of it.
    const opened = address.split("(").length - 1;
    if (address.endsWith(")") && opened >= address.split(")").length - 1) break;
    address = address.slice(0, -1);
  }
  let url;
  try {
    url = new URL(address);
  } catch {
    return null;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return null;
  const a = element("a", [address]);
  a.href = url.href;
  a.rel = "noopener noreferrer";
  a.target = "_blank";
  return { link: a, rest: candidate.slice(address.length) };
}

// Spans may look far ahead for their end; a line longer than any a person
// writes is left as text rather than scanned at a quadratic cost.
const kInlineLimit = 4000;

function inline(text) {
  if (text.length > kInlineLimit) return [text];
  const out = [];
  let at = 0;
  for (const m of text.matchAll(kInline)) {
    out.push(text.slice(at, m.index));
    at = m.index + m[0].length;
    if (m[1] !== undefined) {
      out.push(element("code", [m[2]]));
    } else if (m[3] !== undefined || m[4] !== undefined) {
      out.push(element("strong", inline(m[3] ?? m[4])));
    } else if (m[5] !== undefined) {
      out.push(element("em", inline(m[5])));
    } else if (m[7] !== undefined) {
      out.push(m[6], element("em", inline(m[7])));
    } else {
      const made = linkTo(m[0]);
      out.push(...(made ? [made.link, made.rest] : [m[0]]));
    }
  }
  out.push(text.slice(at));
  return out.filter((part) => part !== "");
}

// Lines of one paragraph, each line break kept.
function paragraph(lines) {
  const p = element("p");
  lines.forEach((line, i) => {
    if (i > 0) p.append(element("br"));
    p.append(...inline(line));
  });
  return p;
}

function renderReply(text) {
  const blocks = [];
  const lines = String(text ?? "").split(/\r?\n/);
  let open = [];
  const flush = () => {
    if (open.length > 0) blocks.push(paragraph(open));
    open = [];
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (kFence.test(line)) {
      flush();
      const code = [];
      while (++i < lines.length && !kFence.test(lines[i])) code.push(lines[i]);
      const pre = element("pre", [element("code", [code.join("\n")])]);
      pre.tabIndex = 0; // a block that scrolls sideways must be reachable by keyboard
      blocks.push(pre);
      continue;
    }
    const bullet = kBullet.exec(line);
    const numbered = bullet ? null : kNumbered.exec(line);
    if (bullet || numbered) {
      flush();
      const tag = bullet ? "UL" : "OL";
      let list = blocks.at(-1);
      if (list?.tagName !== tag) {
        list = element(tag);
        if (numbered && numbered[1] !== "1") list.start = Number(numbered[1]);
        blocks.push(list);
      }
      list.append(element("li", inline(bullet ? bullet[1] : numbered[2])));
      continue;
    }
    if (line.trim() === "") {
      flush();
      continue;
    }
    open.push(line);
  }
  flush();
  return blocks;
}

// A CSS url() token that no character of the address can break out of.
function cssUrl(address) {
  const escaped = String(address).replace(/["\\\n\r\f]/g, (c) => `\\${c.charCodeAt(0).toString(16)} `);
  return `url("${escaped}")`;
}

function postToHost(message) {
  try {
    window.parent.postMessage(message, "*");
  } catch {
    // The host page may be gone or unreachable; the page works on regardless.
  }
}

export default class Chat {
  constructor(sdk, options = {}) {
    if (!sdk) throw new Error("Chat requires an Quorvel instance");
    const root = options.root ?? document.querySelector(".chat");
    if (!root) throw new Error("Chat root element (.chat) not found");

    this.root = root;
    this.history = root.querySelector(".chat-history");
    this.textarea = root.querySelector(".message-form textarea");
    this.sendButton = root.querySelector(".send-message");
    this.minimizeButton = root.querySelector(".minimize");
    this.header = root.querySelector("header");
    this.titleEl = root.querySelector("header h2");
    this.closeButton = root.querySelector(".close");
    this.dialog = root.querySelector("dialog");
    this.deleteButton = root.querySelector("#delete_chat");
    this.cancelButton = root.querySelector("#return_to_chat");
    this.icon = root.querySelector(".chat-icon");
    this.launcher = root.querySelector(".chat-launcher") ?? this.icon;
    this.status = root.querySelector(".chat-status");
    if (!this.history || !this.textarea || !this.sendButton || !this.header) {
      throw new Error("Chat DOM structure is incomplete");
    }

    this.sdk = sdk;
    this.typingIndicator = null;
    // Streamed replies being written: tag -> { bubble, text, frame }.
    this.streams = new Map();
    // The quick-reply buttons shown: { group, owner } (the reply they belong to), or null.
    this.quickReplies = null;
    this.metadata = options.metadata ?? "";
    this.title = options.title ?? null;
    // Shown while the conversation is empty; the first message takes its place.
    this.greeting = document.createElement("p");
    this.greeting.className = "chat-greeting";
    this.greeting.textContent = options.greeting || kDefaultGreeting;
    if (!this.history.querySelector(".message")) this.history.append(this.greeting);

    if (this.title && this.titleEl) this.titleEl.textContent = this.title;

    const params = new URLSearchParams(window.location.search);
    this.minimizedMode = params.get("min_mode") || "bar";
    const iconUrl = params.get("icon");
    if (this.minimizedMode === "icon") root.classList.add(kIconMode);
    if (iconUrl && this.icon) this.icon.style.backgroundImage = cssUrl(iconUrl);

    this.wireUiEvents();
    this.initQuorvel();
    this.notifyHeaderSize();
    if (this.minimizedMode === "icon") this.setMinimized(true);
  }

  wireUiEvents() {
    this.sendButton.addEventListener("click", (event) => {
      event.preventDefault();
      this.handleSend();
    });
    this.textarea.addEventListener("keydown", (event) => {
      // Enter that confirms an input-method composition is not a send.
      if (event.key !== "Enter" || event.shiftKey || event.isComposing) return;
      event.preventDefault();
      this.handleSend();
    });
    this.textarea.addEventListener("input", () => this.noteTyping());
    if (this.minimizedMode === "bar") {
      this.header.addEventListener("click", () => this.toggleMinimized());
    }
    if (this.minimizedMode === "icon" && this.launcher) {
      this.launcher.addEventListener("click", (event) => {
        event.stopPropagation();
        if (this.dialog && this.dialog.open) return;
        this.toggleMinimized();
      });
    }
    // Escape minimises and gives focus back to what opens the window again;
    // in the dialog it only closes the dialog.
    document.addEventListener("keydown", (event) => {
      if (event.key !== "Escape" || this.root.classList.contains(kMinimized) || this.dialog?.open) return;
      event.preventDefault();
      this.setMinimized(true);
      this.openControl()?.focus();
    });
    this.minimizeButton?.addEventListener("click", (event) => {
      event.stopPropagation();
      this.toggleMinimized();
    });
    this.closeButton?.addEventListener("click", (event) => {
      event.stopPropagation();
      if (this.dialog && typeof this.dialog.showModal === "function") {
        this.dialog.showModal();
      } else {
        this.handleDeleteConversation();
      }
    });
    // A modal dialog makes the rest of the page inert but, in a frame, lets
    // Tab out to the host page; keep it going round the dialog's buttons.
    this.dialog?.addEventListener("keydown", (event) => {
      if (event.key !== "Tab") return;
      const buttons = [...this.dialog.querySelectorAll("button")];
      const edge = event.shiftKey ? buttons[0] : buttons.at(-1);
      if (document.activeElement !== edge) return;
      event.preventDefault();
      (event.shiftKey ? buttons.at(-1) : buttons[0]).focus();
    });
    this.cancelButton?.addEventListener("click", (event) => {
      event.preventDefault();
      this.dialog?.close();
    });
    this.deleteButton?.addEventListener("click", (event) => {
      event.preventDefault();
      this.handleDeleteConversation();
    });
  }

  initQuorvel() {
    this.sdk.onMessage = (message) => this.handleIncoming(message);
    this.sdk.onClose = () => this.handleClose();
    this.sdk.onError = (event) => this.handleError(event);
    this.sdk.onStateChange = () => this.showStatus();
    this.sdk.onTyping = (typing) => (typing ? this.showTypingIndicator() : this.hideTypingIndicator());
    this.sdk.onStream = (update) => this.handleStream(update);
    this.sdk.onAway = (text) => this.showAway(text);
    window.addEventListener("online", () => this.showStatus());
    window.addEventListener("offline", () => this.showStatus());
    this.showStatus();
    // With a conversation to resume, connect now so that its history and any
    // reply waiting for the visitor arrive; otherwise no socket (and no session
    // on the relay) until the visitor opens the window.
    this.connectRequested = false;
    if (this.sdk.hasSessionCookie?.() !== false) this.connectOnce();
  }

  connectOnce() {
    if (this.connectRequested) return;
    this.connectRequested = true;
    Promise.resolve()
      .then(() => this.sdk.connect())
      .catch((err) => console.error("Chat: failed to connect Quorvel", err));
  }

  showStatus() {
    if (!this.status) return;
    let state = this.sdk.state ?? "connecting";
    if (state === "reconnecting" && navigator.onLine === false) state = "offline";
    const text = kStatusText[state] ?? "";
    this.status.dataset.state = state;
    this.status.textContent = text;
    this.status.hidden = !text;
  }

  notifyHeaderSize() {
    requestAnimationFrame(() => {
      const height = this.header.getBoundingClientRect().height;
      if (height) postToHost({ type: kHeaderSizeType, height });
    });
  }

  toggleMinimized() {
    this.setMinimized(!this.root.classList.contains(kMinimized));
  }

  setMinimized(flag) {
    this.root.classList.toggle(kMinimized, flag);
    for (const control of [this.minimizeButton, this.launcher]) {
      control?.setAttribute("aria-expanded", String(!flag));
    }
    this.minimizeButton?.setAttribute("aria-label", flag ? "Open chat" : "Minimise chat");
    postToHost({ type: kToggleType, open: !flag });
    if (!flag) {
      this.connectOnce();
      this.textarea.focus({ preventScroll: true });
    }
  }

  // What the visitor uses to open the minimised window.
  openControl() {
    return this.minimizedMode === "icon" ? this.launcher : this.minimizeButton;
  }

  // The bubble shows at once, marked pending while the SDK waits for an open
  // session, and takes its place by the time the SDK actually sent it.
  async handleSend() {
    const text = this.textarea.value.trim();
    if (!text) return;
    this.textarea.value = "";
    this.stopTyping();
    await this.sendText(text);
  }

  // The visitor's typing, for an operator watching: said at most every few
  // seconds while keys come, and taken back after a pause or a send.
  noteTyping() {
    const now = Date.now();
    if (!this.typingSaidAt || now - this.typingSaidAt > kTypingRepeatMs) {
      if (this.sdk.sendTyping?.(true)) this.typingSaidAt = now;
    }
    clearTimeout(this.typingPause);
    this.typingPause = setTimeout(() => this.stopTyping(), kTypingPauseMs);
  }

  stopTyping() {
    clearTimeout(this.typingPause);
    if (!this.typingSaidAt) return;
    this.typingSaidAt = 0;
    this.sdk.sendTyping?.(false);
  }

  async sendText(text) {
    const bubble = this.addMessage(text, false, Date.now());
    bubble.classList.add("pending");
    this.showTypingIndicator();
    try {
      const sentAt = await this.sdk.send(text, this.metadata);
      bubble.classList.remove("pending");
      this.place(bubble, sentAt);
      this.showTypingIndicator();
    } catch (err) {
      console.error("Chat: send failed", err);
      this.hideTypingIndicator();
      bubble.remove();
      this.showQuickReplies();
      // Nothing typed is lost: back into the box unless the visitor started anew.
      if (!this.textarea.value) this.textarea.value = text;
    }
  }

  handleIncoming(message) {
    this.hideTypingIndicator();
    const isReply = message.is_response !== false;
    const actions = isReply && Array.isArray(message.actions) ? message.actions : [];
    const stream = this.streams.get(message.stream);
    if (isReply && stream) {
      // The final text takes the streamed text's place, in the same bubble.
      this.streams.delete(message.stream);
      cancelAnimationFrame(stream.frame);
      const bubble = stream.bubble;
      this.keepingView(bubble, () => {
        bubble.classList.remove("streaming");
        bubble.removeAttribute("aria-busy");
        bubble.quickReplies = actions;
        bubble.replaceChildren(...renderReply(message.content));
        this.position(bubble, message.created_at);
      });
      return;
    }
    this.addMessage(message.content, isReply, message.created_at, actions);
  }

  // A piece of a streamed reply: its bubble shows the whole text so far.
  handleStream(update) {
    let stream = this.streams.get(update.stream);
    if (update.dropped) {
      if (!stream) return;
      this.streams.delete(update.stream);
      cancelAnimationFrame(stream.frame);
      stream.bubble.remove();
      return;
    }
    this.hideTypingIndicator();
    if (!stream) {
      const bubble = document.createElement("div");
      bubble.className = "message reply streaming";
      // Read out once it is whole, not at every piece.
      bubble.setAttribute("aria-busy", "true");
      stream = { bubble, text: "", frame: 0 };
      this.streams.set(update.stream, stream);
      this.greeting.remove();
      this.keepingView(bubble, () => this.history.prepend(bubble));
    }
    stream.text = update.text;
    if (stream.frame) return;
    stream.frame = requestAnimationFrame(() => {
      stream.frame = 0;
      this.keepingView(stream.bubble, () => stream.bubble.replaceChildren(...renderReply(stream.text)));
    });
  }

  // Runs a change to the bubble: the view stays at the bottom when it was
  // there, and otherwise the message above the bubble stays where the
  // visitor sees it. (The history is a reversed column: scrollTop is 0 at
  // the bottom and negative above.)
  keepingView(bubble, change) {
    const following = this.history.scrollTop > -kFollowSlackPx;
    const anchor = bubble.isConnected ? bubble.nextElementSibling : this.history.firstElementChild;
    const anchorTop = anchor?.getBoundingClientRect().top;
    change();
    if (following) {
      this.history.scrollTop = 0;
    } else if (anchor?.isConnected) {
      this.history.scrollTop += anchor.getBoundingClientRect().top - anchorTop;
    }
  }

  handleClose() {
    this.hideTypingIndicator();
  }

  handleError(event) {
    console.error("Chat: socket error", event);
  }

  // The history is newest first in the document and laid out as a reversed
  // column, so the newest message sits at the bottom by the input.
  // The visitor's own text stays exactly as typed.
  addMessage(text, isReply, createdAt, actions = []) {
    const bubble = document.createElement("div");
    bubble.className = isReply ? "message reply" : "message";
    if (isReply) {
      bubble.append(...renderReply(text));
      bubble.quickReplies = actions;
    } else {
      bubble.textContent = text ?? "";
    }
    this.place(bubble, createdAt);
    return bubble;
  }

  // Puts the element before the first message not newer than it, so that of
  // two in the same millisecond the one that came later shows below; one
  // without a time goes to the bottom. Elements without a time are passed over.
  // The visitor's own message stays above a reply of the same millisecond
  // also when it takes its place after that reply came (the SDK's send
  // resolves after a fast backend already answered).
  place(element, createdAt) {
    this.position(element, createdAt);
    this.history.scrollTop = 0;
  }

  position(element, createdAt) {
    this.greeting.remove();
    if (typeof createdAt === "number" && Number.isFinite(createdAt)) {
      element.dataset.createdAt = String(createdAt);
      const own = !element.classList.contains("reply");
      let before = null;
      for (const other of this.history.querySelectorAll(".message[data-created-at]")) {
        const otherAt = Number(other.dataset.createdAt);
        const answersIt = own && otherAt === createdAt && other.classList.contains("reply");
        if (other !== element && Number.isFinite(otherAt) && otherAt <= createdAt && !answersIt) {
          before = other;
          break;
        }
      }
      this.history.insertBefore(element, before);
    } else {
      this.history.prepend(element);
    }
    this.showQuickReplies();
  }

  // The buttons of the newest message, if it is a reply that offers any;
  // left in place (and focused, if they are) while that stays so.
  showQuickReplies() {
    const newest = this.history.querySelector(".message[data-created-at]");
    const owner = newest?.quickReplies?.length > 0 ? newest : null;
    const shown = this.quickReplies;
    if (shown && shown.owner === owner && shown.group.nextElementSibling === owner) return;
    shown?.group.remove();
    this.quickReplies = null;
    if (!owner) return;
    const group = document.createElement("div");
    group.className = "quick-replies";
    group.setAttribute("role", "group");
    group.setAttribute("aria-label", "Quick replies");
    for (const { label, value } of owner.quickReplies) {
      const button = document.createElement("button");
      button.type = "button";
      button.className = "quick-reply";
      button.textContent = label;
      button.addEventListener("click", () => this.chooseQuickReply(value));
      group.append(button);
    }
    owner.before(group);
    this.quickReplies = { group, owner };
  }

  // A chosen quick reply is the visitor's next message; the buttons go with it.
  chooseQuickReply(value) {
    this.quickReplies?.group.remove();
    this.quickReplies = null;
    this.textarea.focus({ preventScroll: true });
    this.sendText(value);
  }

  showTypingIndicator() {
    if (this.typingIndicator) return;
    const indicator = document.createElement("div");
    indicator.className = "message reply typing";
    for (let i = 0; i < 3; i++) {
      const dot = document.createElement("span");
      dot.className = "typing-dot";
      indicator.append(dot);
    }
    // The dots say nothing to a screen reader; the history's live region reads this.
    const said = document.createElement("span");
    said.className = "visually-hidden";
    said.textContent = "Typing…";
    indicator.append(said);
    this.history.prepend(indicator);
    this.history.scrollTop = 0;
    this.typingIndicator = indicator;
  }

  hideTypingIndicator() {
    this.typingIndicator?.remove();
    this.typingIndicator = null;
  }

  // Nobody is there to answer: said under the visitor's newest message (the
  // history's live region reads it), instead of dots that never end; one
  // note, however many messages wait.
  showAway(text) {
    this.hideTypingIndicator();
    if (!text) return;
    if (!this.awayNote) {
      this.awayNote = document.createElement("div");
      this.awayNote.className = "message note away";
      this.awayNote.setAttribute("dir", "auto");
    }
    this.awayNote.textContent = text;
    this.history.prepend(this.awayNote);
    this.history.scrollTop = 0;
  }

  // The relay deletes the conversation first; only then is it forgotten
  // here. Without a conversation there is nothing to ask the relay.
  async handleDeleteConversation() {
    const hasConversation = this.sdk.hasSessionCookie?.() !== false;
    if (hasConversation && typeof this.sdk.deleteConversation === "function") {
      try {
        await this.sdk.deleteConversation();
      } catch (err) {
        console.error("Chat: the conversation was not deleted", err);
        if (this.dialog?.open) this.dialog.close();
        this.status.dataset.state = "error";
        this.status.textContent = "The conversation could not be deleted. Try again when connected.";
        this.status.hidden = false;
        return;
      }
    } else {
      document.cookie = kExpiredSessionCookie;
      try {
        this.sdk.close();
      } catch {
        // Closing an already broken socket changes nothing here.
      }
    }
    this.setMinimized(true);
    if (this.dialog?.open) this.dialog.close();
    window.location.reload();
  }
}
