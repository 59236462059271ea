// Round-trip latency through a relay it starts itself: one visitor sends a
// message, an echo backend answers, the visitor opens the reply; repeated
// sequentially. Prints figures; asserts nothing.
//   node bench/echo_latency.mjs [rounds=1000] [relay binary]
import { performance } from 'node:perf_hooks';
import { Backend, Relay, Visitor } from '../tests/support/relay_clients.mjs';

const rounds = Number(process.argv[2] || 1000);
if (process.argv[3]) process.env.QUORVEL_BIN = process.argv[3];

const relay = await Relay.start({ logLevel: 'warn' });
const backend = await Backend.connect(relay.internalUrl);
backend.socket.on('message', (data) => {
  const { content, session_id: sessionId } = JSON.parse(data.toString());
  backend.reply(sessionId, content);
});

const visitor = await Visitor.connect(relay.publicUrl);
await visitor.handshake();
const times = [];
for (let i = 0; i < rounds; i++) {
  const start = performance.now();
  await visitor.send(`message ${i}`);
  const [reply] = await visitor.receive(1);
  times.push(performance.now() - start);
  if (reply.plain !== `message ${i}`) throw new Error(`wrong echo ${reply.plain}`);
}
await visitor.close();
await backend.close();
await relay.stop();

times.sort((a, b) => a - b);
const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
console.log(`round trips: ${rounds}`);
console.log(`median ${at(0.5).toFixed(3)} ms, p90 ${at(0.9).toFixed(3)} ms, p99 ${at(0.99).toFixed(3)} ms, max ${times.at(-1).toFixed(3)} ms`);
