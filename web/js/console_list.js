// The list of conversations: the relay's list kept by session id, shown
// live ones first and then newest first, each a link to #<session id>.
//
// Items are kept and moved rather than rebuilt, so that a link that has
// the keyboard focus keeps it when the list reorders under it.

import { conversationName, make, timeElement } from "./console_text.js";

export class ConversationList {
  constructor(listElement, emptyElement) {
    this.listElement = listElement;
    this.emptyElement = emptyElement;
    this.conversations = new Map();
    this.items = new Map();
    this.openId = null;
  }

  get(sessionId) {
    return this.conversations.get(sessionId);
  }

  // The whole list, as the relay sent it after "ready".
  replace(conversations) {
    this.conversations = new Map(conversations.map((c) => [c.session_id, c]));
    for (const [id, item] of this.items) {
      if (!this.conversations.has(id)) {
        item.remove();
        this.items.delete(id);
      }
    }
    this.render();
  }

  upsert(conversation) {
    this.conversations.set(conversation.session_id, conversation);
    this.render();
  }

  markOpen(sessionId) {
    this.openId = sessionId;
    for (const [id, item] of this.items) {
      const link = item.firstChild;
      if (id === sessionId) link.setAttribute("aria-current", "true");
      else link.removeAttribute("aria-current");
    }
  }

  // The link of a conversation, to give the focus back to.
  link(sessionId) {
    return this.items.get(sessionId)?.firstChild ?? null;
  }

  render() {
    const sorted = [...this.conversations.values()].sort(
      (a, b) => Number(Boolean(b.online)) - Number(Boolean(a.online)) || (b.last_at ?? 0) - (a.last_at ?? 0));
    const focused = document.activeElement;
    let previous = null;
    for (const conversation of sorted) {
      let item = this.items.get(conversation.session_id);
      if (!item) {
        item = make("li");
        this.items.set(conversation.session_id, item);
      }
      this.fill(item, conversation);
      const expected = previous ? previous.nextSibling : this.listElement.firstChild;
      if (item !== expected) this.listElement.insertBefore(item, expected);
      previous = item;
    }
    if (focused && focused !== document.activeElement && this.listElement.contains(focused)) {
      focused.focus({ preventScroll: true });
    }
    this.emptyElement.hidden = sorted.length > 0;
  }

  fill(item, c) {
    const link = make("a", "conversation");
    link.href = `#${encodeURIComponent(c.session_id)}`;
    if (c.session_id === this.openId) link.setAttribute("aria-current", "true");
    link.dataset.online = c.online ? "true" : "false";

    const top = make("span", "conversation-top");
    top.append(make("span", "conversation-name", conversationName(c.session_id)), timeElement(c.last_at));
    const text = make("span", "conversation-text", c.last_text ? c.last_text : "No messages yet");
    const meta = make("span", "conversation-meta");
    meta.append(
      make("span", c.online ? "presence online" : "presence", c.online ? "Online" : "Offline"),
      make("span", "holder", c.holder ?? "Bot"));
    if (c.unread > 0) meta.append(make("span", "badge", `${c.unread} unread`));
    link.append(top, text, meta);

    // Replace the link's contents, not the link, so the focus stays on it.
    const old = item.firstChild;
    if (!old) {
      item.append(link);
      return;
    }
    old.replaceChildren(...link.childNodes);
    old.setAttribute("href", link.getAttribute("href"));
    old.dataset.online = link.dataset.online;
    if (link.hasAttribute("aria-current")) old.setAttribute("aria-current", "true");
    else old.removeAttribute("aria-current");
  }
}
