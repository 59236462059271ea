// How a site's TypeScript uses the SDK; the declarations must accept every
// line here, and refuse each line marked @ts-expect-error.
import Quorvel, { type QuorvelMessage, type QuorvelOptions, type QuorvelState } from "../../web/js/quorvel.js";

const options: QuorvelOptions = {
  cookie_name: "support_session",
  onMessage: (message: QuorvelMessage) => {
    const side: string = message.is_response ? "bot" : "me";
    const when: Date = new Date(message.created_at);
    console.log(side, when.toISOString(), message.seq_num + 1, message.content, message.metadata);
  },
  onOpen: (event: Event) => console.log(event.type),
  onClose: (event: CloseEvent) => console.log(event.code, event.reason),
  onError: (event: Event) => console.log(event.type),
  reconnect: true,
  onStateChange: (state: QuorvelState, previous: QuorvelState) => console.log(previous, "->", state),
};

async function chat(): Promise<void> {
  const sdk = new Quorvel("wss://relay.example.com/ws", options);
  const relative: Quorvel = new Quorvel("/ws");
  relative.url = "/ws2";
  await sdk.connect();
  const sentAt: number = await sdk.send("Hello");
  await sdk.send("With metadata", JSON.stringify({ page: "/pricing" }));
  sdk.onMessage = (m) => console.log(m.content.toUpperCase(), sentAt);
  sdk.close();
  sdk.close(4000, "done");
  sdk.clearSessionCookie();
  const returning: boolean = sdk.hasSessionCookie();
  if (returning) await sdk.connect();
  const state: QuorvelState = sdk.state;
  if (state === "reconnecting") console.log("waiting for the relay");
  const fromWindow: typeof Quorvel = window.Quorvel;
  console.log(fromWindow === Quorvel);

  // @ts-expect-error a message is text
  await sdk.send(42);
  // @ts-expect-error the address is required
  new Quorvel();
  // @ts-expect-error unknown option
  new Quorvel("/ws", { cookie: "x" });
  // @ts-expect-error connect resolves to nothing
  const opened: boolean = await sdk.connect();
  // @ts-expect-error the state is the SDK's to change
  sdk.state = "open";
  // @ts-expect-error reconnect is on or off
  new Quorvel("/ws", { reconnect: "always" });
  // @ts-expect-error there is no such state
  const lost: QuorvelState = "lost";
  // @ts-expect-error messages carry no session id
  console.log(opened, lost, options.onMessage?.length, ({} as QuorvelMessage).session_id);
}

void chat();
