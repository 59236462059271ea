// How a site's TypeScript uses the SDK; the declarations must accept every
// line here, and refuse each line marked @ts-expect-error.
import Quorvel, {
  type QuorvelAction, type QuorvelMessage, type QuorvelOptions, type QuorvelState, type QuorvelStreamUpdate,
} from "../../web/js/quorvel.js";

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
  onTyping: (typing: boolean) => console.log(typing ? "typing" : "idle"),
  onStream: (update: QuorvelStreamUpdate) => {
    const shown: string = update.dropped ? "" : update.text;
    console.log(update.stream, shown, update.delta.length);
  },
  onAway: (text: string) => console.log(text),
};

// A reply's quick replies become buttons that send their value.
function buttons(sdk: Quorvel, message: QuorvelMessage): string[] {
  const final: string | undefined = message.stream;
  console.log(final ?? "not streamed");
  return message.actions.map((action: QuorvelAction) => {
    void sdk.send(action.value);
    return action.label;
  });
}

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
  const typingNow: boolean = sdk.typing;
  sdk.onTyping = (typing) => console.log(typing, typingNow);
  sdk.onStream = (update) => console.log(update.text.length);
  sdk.onMessage = (m) => console.log(buttons(sdk, m));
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
  // @ts-expect-error the typing state is the SDK's to change
  sdk.typing = true;
  // @ts-expect-error an action's value is text
  const amount: number = ({} as QuorvelAction).value;
  // @ts-expect-error a stream update's text is never missing
  const missing: undefined = ({} as QuorvelStreamUpdate).text;
  console.log(amount, missing);
  // @ts-expect-error messages carry no session id
  console.log(opened, lost, options.onMessage?.length, ({} as QuorvelMessage).session_id);
}

void chat();
