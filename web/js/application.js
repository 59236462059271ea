// Entry script of the widget page: settings from the page's own query, one
// SDK instance, one chat controller.

import Quorvel from "./quorvel.js";
import Chat from "./chat.js";

function defaultSocketUrl() {
  const scheme = window.location.protocol === "https:" ? "wss://" : "ws://";
  return `${scheme}${window.location.host}/ws`;
}

const params = new URLSearchParams(window.location.search);
// A visitor's conversation survives a lost connection or a restarting relay.
const sdk = new Quorvel(params.get("ws") || defaultSocketUrl(), { reconnect: true });
const chat = new Chat(sdk, {
  title: params.get("title") || undefined,
  metadata: params.get("meta") || "",
  greeting: params.get("greeting") || "",
});
// The page always starts minimised; the host's iframe starts at that size.
chat.root.classList.add("chat--minimized");
