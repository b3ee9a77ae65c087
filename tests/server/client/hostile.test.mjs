// zelko serve under hostile and heavy use, through real sockets: slow and silent connections, pipelined
// requests, bodies over the limit, huge prompts, bodies of odd shape and types. Every wait is bounded far
// above what a working server needs, so only a hang fails by time; the figures of each case are printed
// as diagnostics.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import OpenAI from 'openai';
import { startServer, stopServer } from './zelko_server.mjs';

const fixtures = process.env.ZELKO_FIXTURES_DIR;
const stories = path.join(process.env.ZELKO_SHARED_MODELS ?? '', 'stories260K.gguf');
const modelPath = fs.existsSync(stories) ? stories : path.join(fixtures, 'llm-bpe.gguf');
const MODEL = path.basename(modelPath);
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'zelko-hostile-'));
const template = path.join(scratch, 'chatml.jinja');
fs.writeFileSync(template,
  "{%- for message in messages -%}{{- '<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + '\\n' -}}" +
  "{%- endfor -%}{%- if add_generation_prompt -%}{{- '<|im_start|>assistant\\n' -}}{%- endif -%}");
// Sanitizer builds run several times slower, and their allocators keep freed memory in quarantine.
const sanitized = Boolean(process.env.UBSAN_OPTIONS || process.env.TSAN_OPTIONS);
const HANG = 300000; // ms: only a server that stopped answering takes this long

let server;
let client;
let start;
before(async () => {
  server = await startServer(['--template', template, '--parallel', '2', '--queue', '16', '--ctx', '512',
                              '--embedding-model', path.join(fixtures, 'bert-mean.gguf')], modelPath);
  client = new OpenAI({ baseURL: `${server.url}/v1`, apiKey: 'unused', maxRetries: 0, timeout: HANG });
  // Warm: the figures below start from a server that has run each model once (llama.cpp keeps the
  // compute threads of a model's first run).
  await client.chat.completions.create(chat(4));
  await client.embeddings.create({ model: 'bert-mean.gguf', input: 'hello' });
  start = processFigures();
});

after(async () => {
  if (server) await stopServer(server);
  fs.rmSync(scratch, { recursive: true, force: true });
});

function processFigures() {
  const status = fs.readFileSync(`/proc/${server.child.pid}/status`, 'utf8');
  return { threads: Number(status.match(/Threads:\s+(\d+)/)[1]), rssKb: Number(status.match(/VmRSS:\s+(\d+)/)[1]),
           peakKb: Number(status.match(/VmHWM:\s+(\d+)/)[1]) };
}

const chat = (max_tokens, content = 'Once upon a time') =>
  ({ model: MODEL, messages: [{ role: 'user', content }], temperature: 0, max_tokens });

async function until(condition, what, ms = HANG) {
  const end = Date.now() + ms;
  while (!(await condition())) {
    if (Date.now() > end) assert.fail(`timed out waiting for ${typeof what === 'function' ? what() : what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

function connect() {
  const { hostname, port } = new URL(server.url);
  const socket = net.connect({ host: hostname, port: Number(port) });
  socket.on('close', () => { socket.ended = true; });
  socket.on('error', () => {});
  return new Promise((resolve) => socket.on('connect', () => resolve(socket)));
}

// The HTTP/1.1 answers that arrive on `socket`, in order, until `count` are whole or the socket ends.
function readAnswers(socket, count) {
  return new Promise((resolve, reject) => {
    let buffer = Buffer.alloc(0);
    const answers = [];
    const finish = (error) => {
      clearTimeout(timer);
      socket.removeAllListeners('data');
      if (error) reject(error); else resolve(answers);
    };
    const timer = setTimeout(() => finish(new Error(`${answers.length} of ${count} answers before the limit`)), HANG);
    const parse = () => {
      while (answers.length < count) {
        const end = buffer.indexOf('\r\n\r\n');
        if (end < 0) return;
        const lines = buffer.subarray(0, end).toString('latin1').split('\r\n');
        const status = Number(lines[0].split(' ')[1]);
        const headers = {};
        for (const line of lines.slice(1)) {
          const colon = line.indexOf(':');
          headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
        }
        let rest = buffer.subarray(end + 4);
        let body = '';
        if (headers['transfer-encoding'] === 'chunked') {
          const parts = [];
          let at = 0;
          for (;;) {
            const lineEnd = rest.indexOf('\r\n', at);
            if (lineEnd < 0) return;
            const size = parseInt(rest.subarray(at, lineEnd).toString(), 16);
            if (rest.length < lineEnd + 2 + size + 2) return;
            if (size === 0) { at = lineEnd + 4; break; }
            parts.push(rest.subarray(lineEnd + 2, lineEnd + 2 + size));
            at = lineEnd + 2 + size + 2;
          }
          body = Buffer.concat(parts).toString();
          rest = rest.subarray(at);
        } else if (status !== 100) {
          const length = Number(headers['content-length'] ?? 0);
          if (rest.length < length) return;
          body = rest.subarray(0, length).toString();
          rest = rest.subarray(length);
        }
        answers.push({ status, headers, body });
        buffer = rest;
      }
      finish();
    };
    socket.on('data', (data) => { buffer = Buffer.concat([buffer, data]); parse(); });
    socket.on('close', () => finish());
  });
}

const request = (method, target, body) => {
  const text = body === undefined ? '' : JSON.stringify(body);
  return `${method} ${target} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(text)}\r\n\r\n${text}`;
};

async function post(target, body) {
  const response = await fetch(`${server.url}${target}`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: typeof body === 'string' ? body : JSON.stringify(body), signal: AbortSignal.timeout(HANG) });
  return { status: response.status, body: await response.json() };
}

test('slow and silent connections neither starve /health nor a chat request, and are closed', async (t) => {
  const slow = await Promise.all(Array.from({ length: 64 }, connect));
  const silent = await Promise.all(Array.from({ length: 256 }, connect));
  for (const socket of [...slow, ...silent]) socket.resume(); // reading, so the server's close is seen
  const head = request('POST', '/v1/chat/completions', chat(2));
  let sent = 0;
  const drip = setInterval(() => { for (const socket of slow) socket.write(head[sent]); ++sent; }, 1000);
  try {
    const began = Date.now();
    const health = await fetch(`${server.url}/health`, { signal: AbortSignal.timeout(HANG) });
    assert.equal(health.status, 200);
    const reply = await client.chat.completions.create(chat(4));
    assert.equal(reply.object, 'chat.completion');
    t.diagnostic(`health and a chat answered beside 64 slow and 256 silent connections in ${Date.now() - began} ms`);
    // The silent ones go after the idle time, the slow ones when their head has had its time.
    const open = (sockets) => sockets.filter((s) => !s.ended).length;
    await until(() => open(silent) === 0, () => `the silent connections to be closed (${open(silent)} open)`);
    await until(() => open(slow) === 0, () => `the slow connections to be closed (${open(slow)} open)`);
    t.diagnostic(`all 320 closed by the server after ${Date.now() - began} ms (${sent} bytes dripped)`);
  } finally {
    clearInterval(drip);
    for (const socket of [...slow, ...silent]) socket.destroy();
  }
});

test('pipelined requests are all answered, in order', async () => {
  const socket = await connect();
  const mixed = [...Array(8).fill(request('GET', '/health')), request('POST', '/v1/chat/completions', chat(2)),
                 request('GET', '/v1/models')];
  socket.write(mixed.join(''));
  const answers = await readAnswers(socket, mixed.length);
  assert.equal(answers.length, mixed.length);
  for (let i = 0; i < 8; ++i) assert.deepEqual([answers[i].status, JSON.parse(answers[i].body)], [200, { status: 'ok' }]);
  assert.equal(JSON.parse(answers[8].body).object, 'chat.completion');
  assert.equal(JSON.parse(answers[9].body).object, 'list');

  socket.write(Array.from({ length: 50 }, (_, i) => request('POST', '/v1/completions',
    { model: MODEL, prompt: `Story ${i}:`, max_tokens: 2, temperature: 0 })).join(''));
  const completions = await readAnswers(socket, 50);
  assert.equal(completions.length, 50);
  for (const answer of completions) {
    assert.equal(answer.status, 200, answer.body);
    assert.equal(JSON.parse(answer.body).usage.completion_tokens, 2);
  }
  socket.destroy();
});

test('a body over --max-body gets its 413 at once: declared, with Expect: 100-continue, or chunked', async () => {
  const big = 20 << 20;
  const declared = await connect();
  declared.write(`POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n` +
                 `Content-Length: ${big}\r\nExpect: 100-continue\r\n\r\n`);
  const [refusal] = await readAnswers(declared, 1);
  assert.equal(refusal.status, 413, 'no "100 Continue" first');
  assert.equal(JSON.parse(refusal.body).error.code, 'request_too_large');
  declared.destroy();

  const chunked = await connect();
  const answer = readAnswers(chunked, 1);
  chunked.write('POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n' +
                'Transfer-Encoding: chunked\r\n\r\n');
  const piece = Buffer.alloc(1 << 16, 0x20);
  for (let sent = 0; sent < big && !chunked.destroyed && chunked.writable; sent += piece.length)
    chunked.write(`${piece.length.toString(16)}\r\n${piece}\r\n`);
  chunked.write('0\r\n\r\n');
  const [late] = await answer;
  assert.equal(late?.status, 413, 'the client reads the answer, not a reset');
  chunked.destroy();
});

test('prompts longer than the context are refused before any decoding, whatever their size', async (t) => {
  const cases = [
    ['a 1 MB message', chat(4, 'word '.repeat(200000))],
    ['a 12 MB message', chat(4, 'word '.repeat(2400000))],
    ['100,000 messages', { ...chat(4), messages: Array.from({ length: 100000 }, () => ({ role: 'user', content: 'hi' })) }],
  ];
  for (const [what, body] of cases) {
    const began = Date.now();
    const { status, body: answer } = await post('/v1/chat/completions', body);
    assert.equal(status, 400, what);
    assert.equal(answer.error.code, 'context_length_exceeded', what);
    t.diagnostic(`${what}: 400 in ${Date.now() - began} ms`);
  }
  // Two clients send 12 MB prompts and leave after a second: the server is free for others at once.
  const text = JSON.stringify(chat(100000, 'word '.repeat(2400000)));
  const leavers = await Promise.all([connect(), connect()]);
  for (const socket of leavers) socket.write(request('POST', '/v1/chat/completions').replace(/Content-Length: 0/, `Content-Length: ${Buffer.byteLength(text)}`) + text);
  await new Promise((resolve) => setTimeout(resolve, 1000));
  for (const socket of leavers) socket.destroy();
  const began = Date.now();
  const reply = await client.chat.completions.create(chat(4));
  assert.equal(reply.object, 'chat.completion');
  t.diagnostic(`a chat after two abandoned 12 MB prompts answered in ${Date.now() - began} ms`);
});

test('bodies of the wrong shape or types are refused by name, before they are evaluated', async (t) => {
  const members = '{"model":' + JSON.stringify(MODEL) + ',"messages":[{"role":"user","content":"hi"}],' +
    Array.from({ length: 100000 }, (_, i) => `"x${i}":0`).join(',') + '}';
  const cases = [
    ['/v1/chat/completions', members, 'request_too_large', null],
    ['/v1/chat/completions', { ...chat(2), stream: 'true' }, 'invalid_type', 'stream'],
    ['/v1/completions', { model: MODEL, prompt: 'x', stream: 1 }, 'invalid_type', 'stream'],
    ['/v1/chat/completions', { ...chat(2), logit_bias: [] }, 'invalid_type', 'logit_bias'],
    ['/v1/embeddings', { model: 'bert-mean.gguf', input: [[101, 102], 'text'] }, 'invalid_type', 'input[1]'],
    ['/v1/embeddings', { model: 'bert-mean.gguf', input: ['text', [101, 102]] }, 'invalid_type', 'input[1]'],
    ['/v1/embeddings', { model: 'bert-mean.gguf', input: [101, 'text'] }, 'invalid_type', 'input[1]'],
  ];
  for (const [target, body, code, param] of cases) {
    const began = Date.now();
    const { status, body: answer } = await post(target, body);
    assert.equal(status, 400, JSON.stringify(answer));
    assert.equal(answer.error.code, code);
    assert.equal(answer.error.param, param);
    if (typeof body === 'string') t.diagnostic(`100,000 members: 400 in ${Date.now() - began} ms`);
  }
  for (const input of [[[101, 102], [101, 85, 102]], ['a', 'b'], [101, 85, 102], 'text']) {
    const { status } = await post('/v1/embeddings', { model: 'bert-mean.gguf', input });
    assert.equal(status, 200, JSON.stringify(input));
  }
});

test('beyond --max-connections a newcomer gets in by closing the longest idle connection', async () => {
  const small = await startServer(['--template', template, '--max-connections', '8'], modelPath);
  try {
    const { hostname, port } = new URL(small.url);
    const idle = await Promise.all(Array.from({ length: 20 }, () => new Promise((resolve) => {
      const socket = net.connect({ host: hostname, port: Number(port) }, () => resolve(socket));
      socket.on('error', () => {});
      socket.on('close', () => { socket.ended = true; });
      socket.resume();
    })));
    const health = await fetch(`${small.url}/health`, { signal: AbortSignal.timeout(HANG) });
    assert.equal(health.status, 200);
    for (const socket of idle) socket.destroy();
  } finally {
    await stopServer(small);
  }
});

test('a request waiting at the gate whose client leaves gives its place in the line back', async () => {
  const narrow = await startServer(['--template', template, '--parallel', '1', '--queue', '1'], modelPath);
  try {
    const local = new OpenAI({ baseURL: `${narrow.url}/v1`, apiKey: 'unused', maxRetries: 0, timeout: HANG });
    const running = await local.completions.create({ model: MODEL, prompt: 'Once', max_tokens: 100000, stream: true });
    const iterator = running[Symbol.asyncIterator]();
    await iterator.next();
    // The waiter's whole request reaches the server before its client leaves: the server reads it from
    // what arrived, finds the one place taken and waits in line, then sees the client gone.
    const { hostname, port } = new URL(narrow.url);
    const waiter = net.connect({ host: hostname, port: Number(port) });
    waiter.on('error', () => {});
    await new Promise((resolve) => waiter.on('connect', resolve));
    await new Promise((resolve) => waiter.write(request('POST', '/v1/completions',
      { model: MODEL, prompt: 'Once', max_tokens: 2 }), resolve));
    waiter.destroy();
    await until(() => /^POST \/v1\/completions 499 /m.test(narrow.log), 'the waiter to leave the line');
    // Its place in the line is free again: this one waits instead of getting a 503, and runs once the
    // stream ends.
    const next = local.completions.create({ model: MODEL, prompt: 'Once', max_tokens: 2 });
    running.controller.abort();
    assert.equal((await next).usage.completion_tokens, 2);
  } finally {
    await stopServer(narrow);
  }
});

test('after all that the server holds no more threads, and its memory is back near where it started', async (t) => {
  const reply = await client.chat.completions.create(chat(4));
  assert.equal(reply.object, 'chat.completion');
  let now = processFigures();
  // Workers finish their last connections on their own: wait (bounded) rather than guess.
  t.diagnostic(`threads ${start.threads} -> ${now.threads}; VmRSS ${start.rssKb} kB -> ${now.rssKb} kB ` +
               `(peak ${now.peakKb} kB)`);
  await until(async () => (now = processFigures()).threads <= start.threads, `the threads to settle: ${JSON.stringify([start, now])}`);
  assert.ok(now.threads <= start.threads, `${start.threads} -> ${now.threads}`);
  // A worker may still be counting an abandoned 12 MB prompt on a slow machine, holding its tokens: the
  // memory must come back once it is done, within a minute.
  if (!sanitized) {
    await until(() => (now = processFigures()).rssKb < start.rssKb + 128 * 1024,
                () => `VmRSS to come back: ${start.rssKb} kB -> ${now.rssKb} kB`, 60000);
  }
});
