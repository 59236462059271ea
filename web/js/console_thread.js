// The open conversation: its heading and state, the messages oldest first
// with "Older messages" above them while there are more, the visitor's
// typing, the reply box and the button that takes the conversation over
// or hands it back.
//
// Messages are kept by id: a message already shown is never shown twice,
// whether it comes in a page of history or as a new message. New messages
// go into the log region, the one place that speaks them; a page of history
// is put in while the region says it is busy.

import { author, conversationName, make, timeElement } from "./console_text.js";

const kVisitorTypingMs = 10000;

export class ConversationView {
  // `elements`: the shell's parts, by the names below. `on`: { older(),
  // hold(), reply(text) -> bool (sent), key() }.
  constructor(elements, on) {
    this.e = elements;
    this.on = on;
    this.sessionId = null;
    this.shown = new Set();
    this.typingTimer = null;

    this.e.older.addEventListener("click", () => this.on.older());
    this.e.hold.addEventListener("click", () => this.on.hold());
    this.e.form.addEventListener("submit", (event) => {
      event.preventDefault();
      this.send();
    });
    this.e.reply.addEventListener("keydown", (event) => {
      if (event.key !== "Enter" || event.shiftKey || event.isComposing) return;
      if (event.altKey || event.ctrlKey || event.metaKey) return;
      event.preventDefault();
      this.send();
    });
    this.e.reply.addEventListener("input", () => {
      if (this.e.reply.value !== "") this.on.key();
    });
  }

  // Shows an empty view for a conversation until its history comes.
  show(sessionId) {
    if (sessionId === this.sessionId) return;
    this.sessionId = sessionId;
    this.shown.clear();
    this.e.messages.replaceChildren();
    this.e.older.hidden = true;
    this.e.reply.value = "";
    this.typing(false);
    this.e.title.textContent = conversationName(sessionId);
    this.e.meta.textContent = "";
    this.e.hold.hidden = true;
    this.e.empty.hidden = true;
    this.e.open.hidden = false;
  }

  close() {
    this.sessionId = null;
    this.shown.clear();
    this.e.messages.replaceChildren();
    this.typing(false);
    this.e.open.hidden = true;
    this.e.empty.hidden = false;
  }

  focusHeading() {
    this.e.title.focus();
  }

  // The conversation's state: online, who answers, and the button for this
  // operator (`me`).
  state(conversation, me) {
    if (!conversation) return;
    const holder = conversation.holder;
    const answers = holder === null || holder === undefined ? "The bot answers" : holder === me ? "You answer" : `${holder} answers`;
    this.e.meta.textContent = `${conversation.online ? "Online" : "Offline"} · ${answers}`;
    this.e.hold.textContent = holder === me ? "Hand back" : "Take over";
    this.e.hold.dataset.action = holder === me ? "hand_back" : "take_over";
    this.e.hold.hidden = false;
  }

  // A page of history: the newest page replaces the view, an older one goes
  // on top with the messages in sight kept where they are.
  history({ messages, more, older }) {
    const box = this.e.messages;
    box.setAttribute("aria-busy", "true");
    if (!older) {
      this.shown.clear();
      box.replaceChildren();
    }
    // The button first: it takes room from the messages, which are then
    // scrolled. The keyboard goes on to the messages when the button it was
    // on goes.
    const focused = document.activeElement === this.e.older;
    this.e.older.hidden = !more;
    if (focused && !more) box.focus();
    const nodes = messages.filter((m) => !this.shown.has(m.id)).map((m) => this.entry(m));
    if (older) {
      const fromBottom = box.scrollHeight - box.scrollTop;
      box.prepend(...nodes);
      box.scrollTop = box.scrollHeight - fromBottom;
    } else {
      box.append(...nodes);
      box.scrollTop = box.scrollHeight;
    }
    box.removeAttribute("aria-busy");
  }

  message(message) {
    if (this.shown.has(message.id)) return;
    const box = this.e.messages;
    const atBottom = box.scrollHeight - box.scrollTop - box.clientHeight < 48;
    box.append(this.entry(message));
    if (message.from === "visitor") this.typing(false);
    if (atBottom || message.from === "operator") box.scrollTop = box.scrollHeight;
  }

  // The id of the oldest message shown, for "older".
  oldestId() {
    return this.e.messages.firstElementChild?.dataset.id ?? null;
  }

  typing(on) {
    clearTimeout(this.typingTimer);
    this.typingTimer = on ? setTimeout(() => this.typing(false), kVisitorTypingMs) : null;
    const text = on ? "Visitor is typing…" : "";
    if (this.e.typing.textContent !== text) this.e.typing.textContent = text;
  }

  send() {
    const text = this.e.reply.value;
    if (text.trim() === "" || this.sessionId === null) return;
    if (this.on.reply(text)) this.e.reply.value = "";
  }

  entry(message) {
    this.shown.add(message.id);
    const item = make("article", `message from-${message.from === "visitor" ? "visitor" : "reply"}`);
    item.dataset.id = message.id;
    const head = make("p", "message-head");
    head.append(make("span", "message-author", author(message)), " ", timeElement(message.at));
    item.append(head, make("p", "message-text", message.text));
    return item;
  }
}
