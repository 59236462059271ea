// A visitor, and an echo backend, for the relay that systemd runs in the
// deployment stage's container, on the unit's ports (public 8080, internal
// 8081, both on 127.0.0.1):
//   node service_client.mjs chat TEXT         has TEXT echoed in a new session; prints the session id
//   node service_client.mjs history ID COUNT  resumes session ID; prints its COUNT replayed texts, a line each
import { Backend, Visitor } from '../../support/relay_clients.mjs';

const [mode, arg, count] = process.argv.slice(2);
const visitor = await Visitor.connect('ws://127.0.0.1:8080/ws');
if (mode === 'chat') {
  const backend = await Backend.connect('ws://127.0.0.1:8081/ws');
  const { id } = await visitor.handshake();
  await visitor.send(arg);
  const [{ msg }] = await backend.receive(1, 10000);
  backend.reply(msg.session_id, `Echo: ${msg.content}`);
  const [reply] = await visitor.receive(1, 10000);
  if (reply.plain !== `Echo: ${arg}`) throw new Error(`unexpected reply ${reply.plain}`);
  await backend.close();
  console.log(id);
} else if (mode === 'history') {
  const session = await visitor.handshake(arg);
  if (session.id !== arg) throw new Error(`session ${arg} came back as ${session.id}`);
  for (const { plain } of await visitor.receive(Number(count), 10000)) console.log(plain);
} else {
  throw new Error(`unknown mode ${mode}`);
}
await visitor.close();
