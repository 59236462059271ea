// The example backends of examples/ against a running relay, each as the
// separate program a site developer would run.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Relay, Visitor } from '../support/relay_clients.mjs';

const examples = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../examples');
// Debian's Python, which has python3-websockets (a python3 earlier on the
// search path may not).
const python = process.env.QUORVEL_PYTHON ?? '/usr/bin/python3';

// Starts an example; its output is kept for the checks and for failures.
function run(t, program, args) {
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  const proc = { output: '' };
  child.stdout.setEncoding('utf8').on('data', (d) => { proc.output += d; });
  child.stderr.setEncoding('utf8').on('data', (d) => { proc.output += d; });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  t.after(async () => {
    child.kill('SIGTERM');
    await exited;
  });
  return proc;
}

async function visitor(t, relay) {
  const v = await Visitor.connect(relay.publicUrl);
  t.after(() => v.close());
  await v.handshake();
  return v;
}

// Sends one message and returns the plain text and metadata of the answer.
async function ask(v, text, metadata = 'username:user1') {
  await v.send(text, { metadata });
  const [{ frame, plain }] = await v.receive(1, 15000);
  assert.equal(frame.is_response, true);
  return { text: plain, metadata: frame.metadata ?? '' };
}

for (const [name, program, args] of [
  ['Python echo bot', python, (url) => [path.join(examples, 'echo_bot.py'), '--url', url]],
  ['Node echo bot', process.execPath, (url) => [path.join(examples, 'echo_bot.mjs'), url]],
]) {
  test(`${name}: answers every visitor with their own text`, async (t) => {
    const relay = await Relay.start();
    t.after(() => relay.stop());
    const bot = run(t, program, args(relay.internalUrl));
    const [a, b] = [await visitor(t, relay), await visitor(t, relay)];
    assert.deepEqual(await ask(a, 'Hello <b>there</b> & ünïcode'),
      { text: 'Echo: Hello <b>there</b> & ünïcode', metadata: 'username:user1' });
    assert.deepEqual(await ask(b, 'second visitor', ''), { text: 'Echo: second visitor', metadata: '' });
    assert.match(bot.output, /connected to ws:\/\/127\.0\.0\.1/);
  });
}

// Resolves once the example has printed a line matching the pattern.
async function printed(proc, pattern, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  while (!pattern.test(proc.output)) {
    if (Date.now() > deadline) throw new Error(`never printed ${pattern}:\n${proc.output}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// A visitor whose client knows streams: it says so before the handshake.
async function streamingVisitor(t, relay) {
  const v = await Visitor.connect(relay.publicUrl);
  t.after(() => v.close());
  v.socket.send('/features:stream');
  await v.handshake();
  return v;
}

// Reads up to the next reply: the lines before it (typing), the deltas
// opened, and the reply with its actions opened.
async function readAnswer(v) {
  const answer = { lines: [], deltas: [] };
  for (;;) {
    const [text] = await v.log.next(1, 15000);
    if (text.startsWith('/')) {
      answer.lines.push(text);
      continue;
    }
    const frame = JSON.parse(text);
    const plain = await v.open(frame);
    if ('delta' in frame) {
      answer.deltas.push({ frame, plain });
      continue;
    }
    assert.equal(frame.is_response, true);
    return { ...answer, frame, plain, actions: await v.actions(frame) };
  }
}

const labels = (actions) => actions.map((a) => a.label);

for (const [name, program, args] of [
  ['Python assistant', python, (url) => [path.join(examples, 'assistant_bot.py'), '--url', url]],
  ['Node assistant', process.execPath, (url) => [path.join(examples, 'assistant_bot.mjs'), url]],
]) {
  test(`${name}: streams each answer and ends it with quick replies that ask for the others`, async (t) => {
    const relay = await Relay.start();
    t.after(() => relay.stop());
    const bot = run(t, program, args(relay.internalUrl));
    await printed(bot, /connected to ws:\/\/127\.0\.0\.1:\d+\/ws\?events=1/);
    const v = await streamingVisitor(t, relay);
    const id = v.sessionId;

    // Ask, then follow the quick replies: [message, title of the answer, labels of its actions].
    const answers = [];
    let deltasSeen = 0;
    for (const [ask, title, expected] of [
      ['Hi there!', '**Hello!**', ['Delivery', 'Returns', 'Payment']],
      [1, '**Returns**', ['Delivery', 'Payment']],
      [1, '**Payment**', ['Delivery', 'Returns']],
    ]) {
      const message = typeof ask === 'string' ? ask : answers.at(-1).actions[ask].value;
      await v.send(message, { metadata: 'username:user1' });
      const answer = await readAnswer(v);
      assert.equal(answer.lines[0], '/typing:on', message);
      assert.ok(answer.deltas.length >= 3, `${message}: ${answer.deltas.length} deltas`);
      assert.match(answer.frame.stream, /^[0-9a-f]{16}$/);
      for (const [i, { frame }] of answer.deltas.entries()) {
        assert.equal(frame.delta, 'append');
        assert.equal(frame.stream, answer.frame.stream);
        assert.equal(frame.seq_num, deltasSeen + i + 1);
      }
      deltasSeen += answer.deltas.length;
      assert.equal(answer.deltas.map((d) => d.plain).join(''), answer.plain);
      assert.ok(answer.plain.startsWith(title), answer.plain);
      assert.deepEqual(labels(answer.actions), expected);
      answers.push(answer);
    }
    assert.equal(new Set(answers.map((a) => a.frame.stream)).size, 3);
    await printed(bot, new RegExp(`visitor ${id} online`));
    await printed(bot, new RegExp(`delivered reply ${answers[2].frame.seq_num} to ${id} \\(end of stream `));

    // Stored: a client without streams resumes the session and finds the
    // questions and the whole answers with their actions, and nothing else.
    await v.close();
    await printed(bot, new RegExp(`visitor ${id} offline`));
    const again = await Visitor.connect(relay.publicUrl);
    t.after(() => again.close());
    await again.handshake(id);
    const history = await again.receive(6);
    assert.deepEqual(history.map((h) => h.plain), [
      'Hi there!', answers[0].plain, answers[0].actions[1].value, answers[1].plain,
      answers[1].actions[1].value, answers[2].plain]);
    for (const [i, answer] of answers.entries()) {
      const { frame } = history[2 * i + 1];
      assert.equal(frame.stream, undefined);
      assert.deepEqual(await again.actions(frame), answer.actions);
    }
    assert.deepEqual(await again.log.quiet(500), []);
  });

  test(`${name}: a visitor who leaves mid-answer gets the rest at once; a deleted conversation is dropped`, async (t) => {
    let relay = await Relay.start();
    t.after(() => relay.stop());
    const bot = run(t, program, args(relay.internalUrl));
    await printed(bot, /connected to/);

    const leaving = await streamingVisitor(t, relay);
    const id = leaving.sessionId;
    await leaving.send('Where is my parcel?');
    await leaving.log.next(2, 15000); // the typing line and a first delta
    await leaving.close();
    await printed(bot, new RegExp(`visitor ${id} went offline: the rest of stream \\S+ sent at once`));
    const back = await Visitor.connect(relay.publicUrl);
    t.after(() => back.close());
    await back.handshake(id);
    const [question, reply] = await back.receive(2);
    assert.equal(question.plain, 'Where is my parcel?');
    assert.ok(reply.plain.startsWith('**Delivery**') && reply.plain.endsWith('Delivery is free from 50 € upwards.'),
      reply.plain);
    assert.deepEqual(labels(await back.actions(reply.frame)), ['Returns', 'Payment']);

    // Deleted mid-answer: the relay refuses the rest, the bot says so and stops.
    const deleting = await streamingVisitor(t, relay);
    await deleting.send('Can I pay by card?');
    await deleting.log.next(2, 15000);
    deleting.socket.send(`/delete:${deleting.sessionId}`);
    await printed(bot, new RegExp(`relay refused a frame for ${deleting.sessionId}: Cannot find connection for session`));

    // A restarted relay on the same addresses is found again.
    await relay.stop({ keepDir: true });
    relay = await Relay.start({ dir: relay.dir, port: relay.port, internalPort: relay.internalPort });
    await printed(bot, /reconnecting in/);
    // Asked before the bot is back: the message waits for it.
    const later = await streamingVisitor(t, relay);
    await later.send('Can I return it?');
    assert.ok((await readAnswer(later)).plain.startsWith('**Returns**'));
  });
}

// A chat-completions API double: answers "reply <n>: <last user text>",
// or 500 for the text "fail", and keeps every request.
async function startFakeApi(t) {
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8').on('data', (d) => { body += d; }).on('end', () => {
      const request = { method: req.method, url: req.url, headers: req.headers, body: JSON.parse(body) };
      requests.push(request);
      const last = request.body.messages.at(-1).content;
      if (last === 'fail') {
        res.writeHead(500, { 'Content-Type': 'application/json' }).end('{"error":{"message":"overloaded"}}');
        return;
      }
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({
        id: `chatcmpl-${requests.length}`,
        object: 'chat.completion',
        choices: [{ index: 0, finish_reason: 'stop', message: { role: 'assistant', content: `reply ${requests.length}: ${last}` } }],
      }));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => server.close(resolve)));
  return { url: `http://127.0.0.1:${server.address().port}/v1/chat/completions`, requests };
}

test('LLM bridge: per-session context, the key kept secret, failures answered, the relay restarted', async (t) => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'quorvel-llm-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const key = `sk-test-${randomBytes(12).toString('hex')}`;
  writeFileSync(path.join(dir, 'llm_api_key.txt'), `${key}\n`, { mode: 0o600 });
  const api = await startFakeApi(t);

  let relay = await Relay.start();
  t.after(() => relay.stop());
  const bridge = run(t, python, [path.join(examples, 'llm_client.py'), '--url', relay.internalUrl,
    '--key-file', path.join(dir, 'llm_api_key.txt'), '--api-url', api.url, '--model', 'test-model',
    '--system', 'Be brief.', '--turns', '1']);

  const a = await visitor(t, relay);
  assert.equal((await ask(a, 'first')).text, 'reply 1: first');
  assert.equal((await ask(a, 'second')).text, 'reply 2: second');
  const b = await visitor(t, relay);
  assert.equal((await ask(b, 'other visitor')).text, 'reply 3: other visitor');
  assert.equal((await ask(a, 'third')).text, 'reply 4: third');

  for (const request of api.requests) {
    assert.equal(request.method, 'POST');
    assert.equal(request.url, '/v1/chat/completions');
    assert.equal(request.headers.authorization, `Bearer ${key}`);
    assert.equal(request.headers['content-type'], 'application/json');
    assert.equal(request.body.model, 'test-model');
  }
  const conversation = (i) => api.requests[i].body.messages.map((m) => `${m.role}: ${m.content}`);
  assert.deepEqual(conversation(1), ['system: Be brief.', 'user: first', 'assistant: reply 1: first', 'user: second']);
  // Another session starts without context; one earlier exchange is kept.
  assert.deepEqual(conversation(2), ['system: Be brief.', 'user: other visitor']);
  assert.deepEqual(conversation(3), ['system: Be brief.', 'user: second', 'assistant: reply 2: second', 'user: third']);

  // The visitor hears of a failed call, and the context does not keep it.
  assert.match((await ask(a, 'fail')).text, /^Sorry/);
  assert.match(bridge.output, /API answered 500/);

  // A restarted relay on the same addresses is found again.
  await relay.stop({ keepDir: true });
  relay = await Relay.start({ dir: relay.dir, port: relay.port, internalPort: relay.internalPort });
  const c = await visitor(t, relay);
  assert.equal((await ask(c, 'after the restart')).text, 'reply 6: after the restart');
  assert.match(bridge.output, /reconnecting in/);
  assert.equal(bridge.output.match(/connected to ws:/g).length, 2);

  assert.ok(!bridge.output.includes(key.slice(8)), 'the key never reaches the log');
});
