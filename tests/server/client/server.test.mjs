// zelko serve as its users meet it: a real server on a loopback port, driven by the official OpenAI
// client. Chat and completions run on stories260K (a trained tiny model, so stop strings meet real
// words) when it is present, else on a generated model; embeddings and reranking on generated BERT models.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import OpenAI from 'openai';
import { startServer as startZelkoServer, stopServer } from './zelko_server.mjs';

const program = process.env.ZELKO_CLI;
const fixtures = process.env.ZELKO_FIXTURES_DIR;
const stories = path.join(process.env.ZELKO_SHARED_MODELS ?? '', 'stories260K.gguf');
const haveStories = fs.existsSync(stories);
const noStories = !haveStories && 'stories260K.gguf is not in ZELKO_SHARED_MODELS';
const modelPath = haveStories ? stories : path.join(fixtures, 'llm-bpe.gguf');
const MODEL = path.basename(modelPath);
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'zelko-serve-'));

// stories260K has no chat template of its own.
const template = path.join(scratch, 'chatml.jinja');
fs.writeFileSync(template,
  "{%- for message in messages -%}{{- '<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + '\\n' -}}" +
  "{%- endfor -%}{%- if add_generation_prompt -%}{{- '<|im_start|>assistant\\n' -}}{%- endif -%}");
const imageUrl = `data:image/png;base64,${fs.readFileSync(path.join(fixtures, 'image.png')).toString('base64')}`;
const keyFile = path.join(scratch, 'key');
const KEY = 'test-key-5f1c';
fs.writeFileSync(keyFile, KEY + '\n');

const startServer = (args, model = modelPath) => startZelkoServer(args, model);


const countLines = (server, pattern) => server.log.split('\n').filter((line) => pattern.test(line)).length;

async function until(condition, ms, what) {
  const end = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

let main;
let client;
before(async () => {
  main = await startServer(['--template', template, '--parallel', '2', '--ctx', '512',
                            '--embedding-model', path.join(fixtures, 'bert-mean.gguf'),
                            '--rerank-model', path.join(fixtures, 'rerank.gguf')]);
  client = new OpenAI({ baseURL: `${main.url}/v1`, apiKey: 'unused', maxRetries: 0 });
});

after(async () => {
  if (main) await stopServer(main);
  fs.rmSync(scratch, { recursive: true, force: true });
});

test('health and the model list', async () => {
  const health = await fetch(`${main.url}/health`);
  assert.equal(health.status, 200);
  assert.deepEqual(await health.json(), { status: 'ok' });
  const models = [];
  for await (const model of client.models.list()) {
    assert.equal(model.object, 'model');
    models.push([model.id, model.capabilities]);
  }
  assert.deepEqual(models, [[MODEL, ['chat', 'completion', 'tools']], ['bert-mean.gguf', ['embedding']],
                            ['rerank.gguf', ['rerank']]]);
});

const chatParams = {
  model: MODEL,
  messages: [{ role: 'system', content: 'You tell stories.' }, { role: 'user', content: 'Once upon a time' }],
  temperature: 0,
  max_tokens: 32,
};

test('chat: the streamed text equals the whole answer at temperature 0', async () => {
  const whole = await client.chat.completions.create(chatParams);
  assert.match(whole.id, /^chatcmpl-/);
  assert.equal(whole.object, 'chat.completion');
  assert.equal(whole.model, MODEL);
  assert.equal(typeof whole.created, 'number');
  assert.equal(whole.choices.length, 1);
  const [choice] = whole.choices;
  assert.equal(choice.index, 0);
  assert.equal(choice.message.role, 'assistant');
  assert.ok(choice.message.content.length > 0);
  assert.ok(['stop', 'length'].includes(choice.finish_reason));
  const { prompt_tokens, completion_tokens, total_tokens } = whole.usage;
  assert.ok(prompt_tokens > 5 && completion_tokens > 0 && completion_tokens <= 32);
  assert.equal(total_tokens, prompt_tokens + completion_tokens);
  if (choice.finish_reason === 'length') assert.equal(completion_tokens, 32);

  const stream = await client.chat.completions.create({ ...chatParams, stream: true,
                                                        stream_options: { include_usage: true } });
  let text = '';
  let first = true;
  let finish = null;
  let usage = null;
  const ids = new Set();
  for await (const chunk of stream) {
    assert.equal(chunk.object, 'chat.completion.chunk');
    ids.add(chunk.id);
    if (chunk.choices.length === 0) {
      usage = chunk.usage;
      continue;
    }
    assert.equal(usage, null, 'the usage chunk comes last');
    const delta = chunk.choices[0].delta;
    if (first) assert.equal(delta.role, 'assistant', 'the role comes in the first delta');
    first = false;
    text += delta.content ?? '';
    if (chunk.choices[0].finish_reason) finish = chunk.choices[0].finish_reason;
  }
  assert.equal(ids.size, 1);
  assert.equal(text, choice.message.content);
  assert.equal(finish, choice.finish_reason);
  assert.deepEqual(usage, whole.usage);
});

test('completions: token limit, usage and streaming', async () => {
  const params = { model: MODEL, prompt: 'Once upon a time', temperature: 0, max_tokens: 5 };
  const short = await client.completions.create(params);
  assert.match(short.id, /^cmpl-/);
  assert.equal(short.object, 'text_completion');
  assert.equal(short.choices[0].finish_reason, 'length');
  assert.equal(short.usage.completion_tokens, 5);
  assert.equal(short.usage.total_tokens, short.usage.prompt_tokens + 5);

  const stream = await client.completions.create({ ...params, max_tokens: 24, stream: true });
  let text = '';
  for await (const chunk of stream) text += chunk.choices[0]?.text ?? '';
  const whole = await client.completions.create({ ...params, max_tokens: 24 });
  assert.equal(text, whole.choices[0].text);
});

test('completions: a stop string ends the text before it', { skip: noStories }, async () => {
  const params = { model: MODEL, prompt: 'Once upon a time', temperature: 0, max_tokens: 40 };
  const free = (await client.completions.create(params)).choices[0].text;
  const at = free.indexOf('Lily');
  assert.ok(at > 0, `expected the story to name Lily: ${free}`);
  for (const stop of ['Lily', ['nothing-like-this', 'Lily']]) {
    const stopped = await client.completions.create({ ...params, stop });
    assert.equal(stopped.choices[0].text, free.slice(0, at));
    assert.equal(stopped.choices[0].finish_reason, 'stop');
    let streamed = '';
    for await (const chunk of await client.completions.create({ ...params, stop, stream: true }))
      streamed += chunk.choices[0]?.text ?? '';
    assert.equal(streamed, free.slice(0, at));
  }
});

test('chat: json_schema output matches the schema', async () => {
  const schema = {
    type: 'object',
    properties: { answer: { type: 'string', enum: ['yes', 'no'] } },
    required: ['answer'],
    additionalProperties: false,
  };
  const reply = await client.chat.completions.create({
    ...chatParams, max_tokens: 64,
    response_format: { type: 'json_schema', json_schema: { name: 'verdict', schema, strict: true } },
  });
  assert.equal(reply.choices[0].finish_reason, 'stop');
  const value = JSON.parse(reply.choices[0].message.content);
  assert.deepEqual(Object.keys(value), ['answer']);
  assert.ok(['yes', 'no'].includes(value.answer));
});

test('--grammar-file constrains answers unless the request sets its own format', async () => {
  const grammar = path.join(scratch, 'fixed.gbnf');
  fs.writeFileSync(grammar, 'root ::= "The cat sat." | "A dog ran."\n');
  const constrained = await startServer(['--template', template, '--grammar-file', grammar]);
  try {
    const own = new OpenAI({ baseURL: `${constrained.url}/v1`, apiKey: 'unused', maxRetries: 0 });
    const reply = await own.chat.completions.create({ ...chatParams, max_tokens: 64 });
    assert.ok(['The cat sat.', 'A dog ran.'].includes(reply.choices[0].message.content));
    assert.equal(reply.choices[0].finish_reason, 'stop');
    const completion = await own.completions.create({ model: MODEL, prompt: 'Once upon a time', max_tokens: 64 });
    assert.ok(['The cat sat.', 'A dog ran.'].includes(completion.choices[0].text));
    const schema = { type: 'object', properties: { answer: { enum: ['yes', 'no'] } }, required: ['answer'],
                     additionalProperties: false };
    const json = await own.chat.completions.create({
      ...chatParams, max_tokens: 64,
      response_format: { type: 'json_schema', json_schema: { name: 'verdict', schema } } });
    assert.ok(['yes', 'no'].includes(JSON.parse(json.choices[0].message.content).answer));
  } finally {
    await stopServer(constrained);
  }
  for (const file of [path.join(scratch, 'missing.gbnf'), keyFile.replace(/key$/, 'empty.gbnf')]) {
    if (file.endsWith('empty.gbnf')) fs.writeFileSync(file, '');
    const child = spawn(program, ['serve', '-m', modelPath, '--port', '0', '--grammar-file', file],
                        { stdio: ['ignore', 'ignore', 'pipe'] });
    let log = '';
    child.stderr.on('data', (data) => { log += data; });
    const code = await new Promise((resolve) => child.on('exit', resolve));
    assert.equal(code, 2, log);
    assert.match(log, /grammar/);
  }
});

function maxDifference(a, b) {
  assert.equal(a.length, b.length);
  return a.reduce((worst, x, i) => Math.max(worst, Math.abs(x - b[i])), 0);
}

test('embeddings: base64 and float agree', async () => {
  const input = ['hello world', 'what is a cat'];
  const floats = await client.embeddings.create({ model: 'bert-mean.gguf', input, encoding_format: 'float' });
  assert.equal(floats.object, 'list');
  assert.equal(floats.model, 'bert-mean.gguf');
  assert.deepEqual(floats.data.map((d) => [d.object, d.index]), [['embedding', 0], ['embedding', 1]]);
  assert.deepEqual(floats.usage, { prompt_tokens: 10, total_tokens: 10 }); // [CLS] ... [SEP]: 4 + 6
  const vector = floats.data[0].embedding;
  assert.equal(vector.length, 32);
  assert.ok(Math.abs(Math.hypot(...vector) - 1) < 1e-4, 'vectors are normalized');

  // Without an encoding_format the client asks for base64 and decodes it itself.
  const decoded = await client.embeddings.create({ model: 'bert-mean.gguf', input });
  const raw = await client.embeddings.create({ model: 'bert-mean.gguf', input, encoding_format: 'base64' });
  for (let i = 0; i < 2; ++i) {
    assert.ok(maxDifference(decoded.data[i].embedding, floats.data[i].embedding) <= 1e-6);
    const bytes = Buffer.from(raw.data[i].embedding, 'base64');
    const mine = Array.from({ length: bytes.length / 4 }, (_, k) => bytes.readFloatLE(4 * k));
    assert.ok(maxDifference(mine, floats.data[i].embedding) <= 1e-6);
  }
  // Token ids in the model's own vocabulary give the same vector as the text.
  const tokens = await client.embeddings.create({ model: 'bert-mean.gguf', input: [[101, 85, 86, 102]],
                                                  encoding_format: 'float' });
  assert.ok(maxDifference(tokens.data[0].embedding, vector) <= 1e-6);
});

test('rerank: results sorted by score', async () => {
  const documents = ['a cat is an animal', 'hello world', 'what is a dog'];
  const reply = await client.post('/rerank', {
    body: { model: 'rerank.gguf', query: 'what is a cat', documents, top_n: 2, return_documents: true },
  });
  assert.equal(reply.results.length, 2);
  assert.ok(reply.results[0].relevance_score >= reply.results[1].relevance_score);
  for (const result of reply.results) assert.equal(result.document.text, documents[result.index]);
  const all = await client.post('/rerank', { body: { model: 'rerank.gguf', query: 'what is a cat', documents } });
  assert.deepEqual(all.results.map((r) => r.index).sort(), [0, 1, 2]);
  assert.equal(all.results[0].document, undefined);
});

test('errors come back in the shapes the client knows', async () => {
  const messages = chatParams.messages;
  const cases = [
    [{ model: 'no-such-model', messages }, OpenAI.NotFoundError, 404, 'model', 'model_not_found'],
    [{ model: MODEL }, OpenAI.BadRequestError, 400, 'messages', 'missing_required_parameter'],
    [{ model: MODEL, messages, temperature: 'hot' }, OpenAI.BadRequestError, 400, 'temperature', 'invalid_type'],
    [{ model: MODEL, messages, n: 2 }, OpenAI.BadRequestError, 400, 'n', 'unsupported_parameter'],
    [{ model: MODEL, messages, logprobs: true }, OpenAI.BadRequestError, 400, 'logprobs', 'unsupported_parameter'],
    [{ model: MODEL, messages, logit_bias: { 5: 10 } }, OpenAI.BadRequestError, 400, 'logit_bias',
     'unsupported_parameter'],
    [{ model: MODEL, messages, tools: [{ type: 'function', function: { name: 'f g', parameters: {} } }] },
     OpenAI.BadRequestError, 400, 'tools[0].function.name', 'invalid_value'],
    [{ model: MODEL, messages, tool_choice: 'required' }, OpenAI.BadRequestError, 400, 'tool_choice', 'invalid_value'],
    [{ model: MODEL, messages, top_k: 40 }, OpenAI.BadRequestError, 400, 'top_k', 'unknown_parameter'],
    [{ model: MODEL, messages: [{ role: 'user', content: [{ type: 'image_url', image_url: { url: imageUrl } }] }] },
     OpenAI.BadRequestError, 400, 'messages[0].content', 'unsupported_parameter'],
  ];
  for (const [params, kind, status, param, code] of cases) {
    await assert.rejects(client.chat.completions.create(params), (error) => {
      assert.ok(error instanceof kind, `${JSON.stringify(params)}: ${error}`);
      assert.equal(error.status, status);
      assert.equal(error.param, param);
      assert.equal(error.code, code);
      assert.ok(error.message.length > 0);
      return true;
    });
  }
  await assert.rejects(client.embeddings.create({ model: MODEL, input: 'x' }), OpenAI.NotFoundError);

  const malformed = await fetch(`${main.url}/v1/chat/completions`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"model": ',
  });
  assert.equal(malformed.status, 400);
  const body = await malformed.json();
  assert.deepEqual(Object.keys(body.error).sort(), ['code', 'message', 'param', 'type']);
  assert.equal(body.error.code, 'invalid_json');
  const unknown = await fetch(`${main.url}/v1/nothing-here`);
  assert.equal(unknown.status, 404);
  assert.equal((await unknown.json()).error.code, 'unknown_url');
});

test('a prompt that leaves no room in the context gets a 400 context_length_exceeded', async () => {
  const tooLong = (error) => {
    assert.ok(error instanceof OpenAI.BadRequestError, String(error));
    assert.equal(error.status, 400);
    assert.equal(error.code, 'context_length_exceeded');
    assert.match(error.message, /maximum context length is 512 tokens, but the prompt has \d+ tokens \(plus 1 to generate\)/);
    return true;
  };
  const story = 'Once upon a time, there was a little girl. '.repeat(200);
  await assert.rejects(client.chat.completions.create({ ...chatParams, messages: [{ role: 'user', content: story }] }),
                       tooLong);
  await assert.rejects(client.chat.completions.create({ ...chatParams, stream: true,
                                                        messages: [{ role: 'user', content: story }] }), tooLong);
  await assert.rejects(client.completions.create({ model: MODEL, prompt: story, max_tokens: 4 }), tooLong);
  // Token prompts: 511 ids leave room for one token, 512 and more do not.
  for (const count of [512, 513, 1024])
    await assert.rejects(client.completions.create({ model: MODEL, prompt: Array(count).fill(100), max_tokens: 4 }),
                         (error) => tooLong(error) && error.message.includes(`has ${count} tokens`));
  const fits = await client.completions.create({ model: MODEL, prompt: Array(511).fill(100), max_tokens: 1 });
  assert.equal(fits.usage.prompt_tokens, 511);
  assert.equal(fits.usage.completion_tokens, 1);
  // An embedding input must fit the embedding model's context whole.
  await assert.rejects(client.embeddings.create({ model: 'bert-mean.gguf', input: ['hello', 'hello world '.repeat(3000)] }),
                       (error) => error instanceof OpenAI.BadRequestError && error.code === 'context_length_exceeded' &&
                                  error.param === 'input[1]');
  const reply = await client.chat.completions.create({ ...chatParams, max_tokens: 4 });
  assert.equal(reply.object, 'chat.completion');
});

// The schemas are written as text: they are deeper than JavaScript's own JSON.stringify can go.
test('deeply nested request bodies get a 400, and the server keeps serving', async () => {
  const schemaBody = (schema) => '{"model":' + JSON.stringify(MODEL) + ',"messages":[{"role":"user","content":"hi"}],' +
    '"response_format":{"type":"json_schema","json_schema":{"name":"deep","schema":' + schema + '}}}';
  const deep = [
    '{"type":"object","properties":{"a":'.repeat(30000) + '{}' + '}}'.repeat(30000),
    '{"type":"array","items":'.repeat(200000) + '{}' + '}'.repeat(200000),
    '{"enum":[' + '['.repeat(100000) + ']'.repeat(100000) + ']}',
  ];
  for (const schema of deep) {
    const response = await fetch(`${main.url}/v1/chat/completions`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: schemaBody(schema),
    });
    assert.equal(response.status, 400);
    const { error } = await response.json();
    assert.equal(error.code, 'request_too_deep');
    assert.match(error.message, /512 levels/);
  }
  // Within the server's limit, the converter's own limit answers.
  const refused = await fetch(`${main.url}/v1/chat/completions`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: schemaBody('{"type":"object","properties":{"a":'.repeat(40) + '{}' + '}}'.repeat(40)),
  });
  assert.equal(refused.status, 400);
  const { error: converted } = await refused.json();
  assert.equal(converted.type, 'invalid_request_error');
  // The plug-in's reason reaches the client.
  assert.match(converted.message, /: llama_cpp: .*schema/i);
  const reply = await client.chat.completions.create({ ...chatParams, max_tokens: 4 });
  assert.equal(reply.object, 'chat.completion');
});

test('two streams run at once with --parallel 2', async () => {
  const prompts = ['Once upon a time', 'The little dog'];
  const params = (prompt) => ({ model: MODEL, prompt, temperature: 0, max_tokens: 400 });
  const events = [];
  const read = async (prompt, i) => {
    let text = '';
    for await (const chunk of await client.completions.create({ ...params(prompt), stream: true })) {
      if (text === '') events.push(`first ${i}`);
      text += chunk.choices[0]?.text ?? '';
    }
    events.push(`end ${i}`);
    return text;
  };
  const texts = await Promise.all(prompts.map(read));
  // Each stream started before the other ended: neither waited for a handle.
  assert.ok(events.indexOf('first 1') < events.indexOf('end 0') && events.indexOf('first 0') < events.indexOf('end 1'),
            events.join(', '));
  for (let i = 0; i < 2; ++i)
    assert.equal(texts[i], (await client.completions.create(params(prompts[i]))).choices[0].text);
});

test('four requests at once on --parallel 4 answer as each does alone', async () => {
  const server = await startServer(['--parallel', '4', '--ctx', '256']);
  try {
    const local = new OpenAI({ baseURL: `${server.url}/v1`, apiKey: 'unused', maxRetries: 0 });
    const requests = [
      { prompt: 'Once upon a time', max_tokens: 60, stream: true },
      { prompt: 'The little dog', max_tokens: 9, stream: false },
      { prompt: 'Once upon a time, there was a little girl', max_tokens: 48, stop: ['Lily'], stream: true },
      { prompt: 'One day, a bird', max_tokens: 30, stream: false },
    ];
    const ask = async ({ stream, ...rest }) => {
      const params = { model: MODEL, temperature: 0, ...rest };
      if (!stream) {
        const whole = await local.completions.create(params);
        return { text: whole.choices[0].text, finish: whole.choices[0].finish_reason };
      }
      let text = '';
      let finish = null;
      for await (const chunk of await local.completions.create({ ...params, stream: true })) {
        text += chunk.choices[0]?.text ?? '';
        finish = chunk.choices[0]?.finish_reason ?? finish;
      }
      return { text, finish };
    };
    const alone = [];
    for (const request of requests) alone.push(await ask(request));
    // Twice together, so the second round also meets sequences that hold other conversations.
    for (let round = 0; round < 2; ++round) {
      const together = await Promise.all(requests.map(ask));
      for (let i = 0; i < requests.length; ++i)
        assert.deepEqual(together[i], alone[i], `round ${round}: "${requests[i].prompt}"`);
    }
  } finally {
    await stopServer(server);
  }
});

test('an aborted stream stops its generation; the next request is served', async () => {
  const finished = /^POST \/v1\/chat\/completions 200 /;
  const before = countLines(main, finished);
  const stream = await client.chat.completions.create({ ...chatParams, max_tokens: 100000, stream: true });
  let chunks = 0;
  for await (const chunk of stream) {
    if (++chunks === 3) break; // leaving the loop aborts the request
  }
  // The stream logs its line once its generation has ended.
  await until(() => countLines(main, finished) > before, 5000, 'the aborted generation to end');
  const reply = await client.chat.completions.create(chatParams);
  assert.equal(reply.object, 'chat.completion');
});

test('API key, body limit and a full queue', async () => {
  const guarded = await startServer(['--api-key-file', keyFile, '--queue', '0', '--max-body', '4096', '--ctx', '256']);
  try {
    const keyed = new OpenAI({ baseURL: `${guarded.url}/v1`, apiKey: KEY, maxRetries: 0 });
    const wrong = new OpenAI({ baseURL: `${guarded.url}/v1`, apiKey: KEY + 'x', maxRetries: 0 });
    await assert.rejects(wrong.models.list(), (error) => error instanceof OpenAI.AuthenticationError &&
                                                         error.status === 401 && error.code === 'invalid_api_key');
    const bare = await fetch(`${guarded.url}/v1/models`);
    assert.equal(bare.status, 401);
    assert.equal((await fetch(`${guarded.url}/health`)).status, 200, '/health needs no key');
    assert.equal((await keyed.models.list()).data[0].id, MODEL);

    await assert.rejects(keyed.completions.create({ model: MODEL, prompt: 'x'.repeat(8000) }),
                         (error) => error instanceof OpenAI.APIError && error.status === 413 &&
                                    error.code === 'request_too_large');

    // One handle, no queue: a second request while a stream runs is turned away with a hint to retry.
    const stream = await keyed.completions.create({ model: MODEL, prompt: 'Once', max_tokens: 100000, stream: true });
    const iterator = stream[Symbol.asyncIterator]();
    await iterator.next();
    await assert.rejects(keyed.completions.create({ model: MODEL, prompt: 'Once', max_tokens: 2 }), (error) => {
      assert.ok(error instanceof OpenAI.InternalServerError, String(error));
      assert.equal(error.status, 503);
      assert.equal(error.headers.get('retry-after'), '1');
      return true;
    });
    stream.controller.abort();
    await until(() => countLines(guarded, /^POST \/v1\/completions 200 /) === 1, 5000, 'the aborted stream to end');
    const reply = await keyed.completions.create({ model: MODEL, prompt: 'Once', max_tokens: 2 });
    assert.equal(reply.usage.completion_tokens, 2);

    // SIGTERM with a stream in flight: the stream ends and the server exits cleanly.
    const last = await keyed.completions.create({ model: MODEL, prompt: 'Once', max_tokens: 100000, stream: true });
    const lastIterator = last[Symbol.asyncIterator]();
    await lastIterator.next();
    guarded.child.kill('SIGTERM');
    const drained = (async () => {
      try {
        while (!(await lastIterator.next()).done);
      } catch {
        // a cut connection is an acceptable end too
      }
    })();
    await until(() => guarded.child.exitCode !== null, 5000, 'the server to exit');
    await drained;
  } finally {
    await stopServer(guarded).catch(() => {});
  }
  const { code } = await guarded.exited;
  assert.equal(code, 0, guarded.log);
  assert.match(guarded.log, /^GET \/v1\/models 401 /m);
  assert.match(guarded.log, /^POST \/v1\/completions 413 /m);
  assert.match(guarded.log, /^POST \/v1\/completions 503 /m);
});

test('chat with an image through --mmproj', async () => {
  // The generated projector pairs with the generated 64-wide text model and gives 16 tokens per image.
  const vision = await startServer(['--mmproj', path.join(fixtures, 'mmproj-vision.gguf')],
                                   path.join(fixtures, 'llm-bpe.gguf'));
  try {
    const visionClient = new OpenAI({ baseURL: `${vision.url}/v1`, apiKey: 'unused', maxRetries: 0 });
    const ask = (content, extra = {}) => visionClient.chat.completions.create({
      model: 'llm-bpe.gguf', temperature: 0, max_tokens: 8, messages: [{ role: 'user', content }], ...extra });
    const textOnly = await ask('what is it');
    const parts = [{ type: 'text', text: 'what is it' }, { type: 'image_url', image_url: { url: imageUrl } }];
    const withImage = await ask(parts);
    assert.equal(withImage.usage.prompt_tokens - textOnly.usage.prompt_tokens, 16);
    let streamed = '';
    for await (const chunk of await ask(parts, { stream: true })) streamed += chunk.choices[0]?.delta?.content ?? '';
    assert.equal(streamed, withImage.choices[0].message.content);
    await assert.rejects(ask([{ type: 'image_url', image_url: { url: 'data:image/png;base64,AAAA' } }]),
                         (error) => error instanceof OpenAI.BadRequestError && error.status === 400);
    await assert.rejects(ask([{ type: 'image_url', image_url: { url: 'https://example.com/cat.png' } }]),
                         (error) => error instanceof OpenAI.BadRequestError &&
                                    error.param === 'messages[0].content[0].image_url.url');
  } finally {
    await stopServer(vision);
  }
});
