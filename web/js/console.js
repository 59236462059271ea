// The operators' console: the conversations, one of them open, and the
// reply box; everything live over the console's WebSocket.
//
// The open conversation is the page's address (#<session id>), so a reload
// or a reconnect opens it again; on a narrow screen the address also picks
// the pane shown. Frames about another conversation than the open one only
// touch the list.

import { ConsoleChannel } from "./console_channel.js";
import { ConversationList } from "./console_list.js";
import { ConversationView } from "./console_thread.js";
import { TypingSignal } from "./console_typing.js";

const $ = (id) => document.getElementById(id);

const kLinkStates = {
  connecting: "Connecting…",
  open: "Connected",
  waiting: "Connection lost, trying again…",
};
const kMaxReplyBytes = 65536;

const panes = $("panes");
const refusal = $("refusal");
const linkState = $("link-state");
let me = null;

const hashId = () => {
  try {
    return decodeURIComponent(location.hash.slice(1));
  } catch {
    return "";
  }
};

const refuse = (text) => {
  refusal.textContent = text;
};
const unrefuse = () => {
  refusal.textContent = "";
};

const channel = new ConsoleChannel({
  onFrame: (frame) => receive(frame),
  onState: (state) => {
    linkState.textContent = kLinkStates[state];
    linkState.dataset.state = state;
  },
});
const typing = new TypingSignal((sessionId, on) => channel.send({ type: "typing", session_id: sessionId, typing: on }));
const list = new ConversationList($("conversations"), $("list-empty"));
const view = new ConversationView(
  {
    empty: $("thread-empty"),
    open: $("thread-open"),
    title: $("thread-title"),
    meta: $("thread-meta"),
    hold: $("thread-hold"),
    older: $("older"),
    messages: $("messages"),
    typing: $("typing"),
    form: $("reply-form"),
    reply: $("reply"),
  },
  {
    older: () => {
      const before = view.oldestId();
      if (before) channel.send({ type: "older", session_id: view.sessionId, before });
    },
    hold: () => {
      unrefuse();
      channel.send({ type: $("thread-hold").dataset.action, session_id: view.sessionId });
    },
    reply: (text) => {
      unrefuse();
      if (new TextEncoder().encode(text).length > kMaxReplyBytes) {
        refuse("The reply is too long to send.");
        return false;
      }
      if (!channel.send({ type: "reply", session_id: view.sessionId, text })) {
        refuse("Not connected: the reply was not sent.");
        return false;
      }
      typing.stop();
      return true;
    },
    key: () => typing.key(view.sessionId),
  });

function receive(frame) {
  const open = view.sessionId;
  switch (frame.type) {
    case "ready":
      me = frame.operator;
      if (open) channel.send({ type: "open", session_id: open });
      break;
    case "conversations":
      list.replace(frame.items ?? []);
      view.state(list.get(open), me);
      break;
    case "conversation":
      list.upsert(frame.item);
      if (frame.item.session_id === open) view.state(frame.item, me);
      break;
    case "history":
      if (frame.session_id === open) view.history(frame);
      break;
    case "message":
      if (frame.session_id === open) view.message(frame.message);
      break;
    case "typing":
      if (frame.session_id === open) view.typing(Boolean(frame.typing));
      break;
    case "refused":
      refuse(frame.reason);
      break;
  }
}

// Opens the conversation the address names, or none.
function follow({ focus }) {
  const wanted = hashId();
  if (wanted === (view.sessionId ?? "")) return;
  typing.stop();
  unrefuse();
  const left = view.sessionId;
  if (wanted === "") {
    view.close();
    panes.dataset.pane = "list";
    list.markOpen(null);
    if (focus && left) list.link(left)?.focus();
    return;
  }
  view.show(wanted);
  view.state(list.get(wanted), me);
  list.markOpen(wanted);
  panes.dataset.pane = "thread";
  channel.send({ type: "open", session_id: wanted });
  if (focus) view.focusHeading();
}

window.addEventListener("hashchange", () => follow({ focus: true }));
follow({ focus: false });
channel.start();
document.documentElement.dataset.console = "ready";
