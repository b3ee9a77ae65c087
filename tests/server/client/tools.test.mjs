// Tool calls through zelko serve as the official OpenAI client sends and reads them: stories260K under a
// real tool-aware template (Qwen 2.5's), its calls constrained by the tools' schemas and checked against
// them by an independent validator (python3-jsonschema).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import OpenAI from 'openai';
import { startServer, stopServer } from './zelko_server.mjs';

const models = process.env.ZELKO_SHARED_MODELS ?? '';
const stories = path.join(models, 'stories260K.gguf');
const template = path.join(models, '..', 'templates', 'Qwen-Qwen2.5-7B-Instruct.jinja');
const missing = [stories, template].find((file) => !fs.existsSync(file));
const skip = missing && `${missing} is missing`;
const MODEL = 'stories260K.gguf';

const weather = {
  type: 'function',
  function: {
    name: 'get_weather',
    description: 'The weather in a city over the next days.',
    strict: true,
    parameters: {
      type: 'object',
      properties: { city: { type: 'string', maxLength: 12 }, days: { type: 'integer', minimum: 1, maximum: 7 } },
      required: ['city', 'days'],
      additionalProperties: false,
    },
  },
};
const clock = { type: 'function', function: { name: 'get_time', strict: true,
  parameters: { type: 'object', properties: { zone: { type: 'string', enum: ['UTC', 'CET'] } }, required: ['zone'],
                additionalProperties: false } } };
const tools = [weather, clock];
const schemas = Object.fromEntries(tools.map((tool) => [tool.function.name, tool.function.parameters]));

// Validation errors of `value` against `schema`, empty when it validates.
function schemaErrors(schema, value) {
  const script = 'import json, sys, jsonschema\n' +
    'schema, value = json.load(sys.stdin)\n' +
    'print("\\n".join(e.message for e in jsonschema.Draft202012Validator(schema).iter_errors(value)))';
  const run = spawnSync('python3', ['-c', script], { input: JSON.stringify([schema, value]), timeout: 60000 });
  assert.equal(run.status, 0, String(run.stderr));
  return String(run.stdout).trim();
}

function checkCalls(calls, names) {
  assert.ok(calls.length >= 1, 'at least one call');
  for (const call of calls) {
    assert.equal(call.type, 'function');
    assert.ok(names.includes(call.function.name), call.function.name);
    assert.match(call.id, /^\S+$/);
    const args = JSON.parse(call.function.arguments);
    assert.equal(schemaErrors(schemas[call.function.name], args), '', call.function.arguments);
  }
}

const plain = (calls) => calls.map((call) => [call.function.name, call.function.arguments]);

let server;
let client;
before(async () => {
  if (skip) return;
  server = await startServer(['--template', template, '--ctx', '2048'], stories);
  client = new OpenAI({ baseURL: `${server.url}/v1`, apiKey: 'unused', maxRetries: 0, timeout: 120000 });
});

after(async () => {
  if (server) await stopServer(server);
});

// One call per answer: with parallel calls the model goes on calling until the token limit cuts a call short.
const ask = { model: MODEL, temperature: 0, max_tokens: 96, tools, parallel_tool_calls: false,
              messages: [{ role: 'user', content: 'What is the weather in Oslo?' }] };

test('required and named calls: whole and streamed agree, their arguments match the schema', { skip }, async () => {
  const choices = [['required', ['get_weather', 'get_time']],
                   [{ type: 'function', function: { name: 'get_weather' } }, ['get_weather']]];
  for (const [tool_choice, names] of choices) {
    const whole = await client.chat.completions.create({ ...ask, tool_choice });
    const choice = whole.choices[0];
    assert.equal(choice.finish_reason, 'tool_calls', JSON.stringify(whole));
    assert.equal(choice.message.content, null, 'only calls: no text');
    checkCalls(choice.message.tool_calls, names);

    // The client's own accumulation of the stream.
    const stream = client.chat.completions.stream({ ...ask, tool_choice });
    const final = await stream.finalChatCompletion();
    assert.equal(final.choices[0].finish_reason, 'tool_calls');
    checkCalls(final.choices[0].message.tool_calls, names);
    assert.deepEqual(plain(final.choices[0].message.tool_calls), plain(choice.message.tool_calls));
    assert.ok(!final.choices[0].message.content, 'no part of a call marker reaches the content');
  }
});

test('streamed calls: a head with id and name, then the arguments; one call without parallel_tool_calls',
  { skip }, async () => {
  const chunks = [];
  const stream = await client.chat.completions.create({ ...ask, tool_choice: 'required', stream: true });
  for await (const chunk of stream) chunks.push(chunk);
  const deltas = chunks.flatMap((chunk) => chunk.choices.map((choice) => choice.delta));
  assert.equal(deltas[0].role, 'assistant');
  const calls = deltas.flatMap((delta) => delta.tool_calls ?? []);
  assert.equal(calls.length, 2, JSON.stringify(calls));
  assert.deepEqual(Object.keys(calls[0]).sort(), ['function', 'id', 'index', 'type']);
  assert.equal(calls[0].index, 0);
  assert.equal(calls[0].function.arguments, '');
  assert.equal(calls[1].index, 0);
  assert.equal(calls[1].id, undefined);
  JSON.parse(calls[1].function.arguments);
  assert.ok(deltas.every((delta) => !delta.content), 'no content beside the call');
  assert.equal(chunks.at(-1).choices[0].finish_reason, 'tool_calls');
});

test('a history with a call and its result is accepted', { skip }, async () => {
  const messages = [
    { role: 'user', content: 'What is the weather in Oslo?' },
    { role: 'assistant', content: null,
      tool_calls: [{ id: 'call_1', type: 'function', function: { name: 'get_weather', arguments: '{"city":"Oslo","days":1}' } }] },
    { role: 'tool', tool_call_id: 'call_1', content: 'Sunny, 21 degrees.' },
  ];
  const reply = await client.chat.completions.create({ ...ask, messages, max_tokens: 8, tool_choice: 'auto' });
  assert.equal(reply.object, 'chat.completion');
  assert.ok(['stop', 'length', 'tool_calls'].includes(reply.choices[0].finish_reason));
  const templated = await client.chat.completions.create({ ...ask, messages, max_tokens: 4, tool_choice: 'none',
                                                           chat_template_kwargs: { enable_thinking: false } });
  assert.equal(templated.choices[0].message.tool_calls, undefined, 'tool_choice none: no calls');

  messages[1].tool_calls[0].function.arguments = '{"city": "Oslo",';
  await assert.rejects(client.chat.completions.create({ ...ask, messages }), (error) => {
    assert.ok(error instanceof OpenAI.BadRequestError, String(error));
    assert.equal(error.param, 'messages[1].tool_calls[0].function.arguments');
    assert.equal(error.type, 'invalid_request_error');
    return true;
  });
});

test('a prompt with tools that does not fit gets a 400 context_length_exceeded', { skip }, async () => {
  const story = 'Once upon a time, there was a little girl. '.repeat(400);
  const tooLong = (error) => {
    assert.ok(error instanceof OpenAI.BadRequestError, String(error));
    assert.equal(error.code, 'context_length_exceeded');
    assert.equal(error.param, 'messages');
    assert.match(error.message, /maximum context length is 2048 tokens, but the prompt has \d+ tokens \(plus 1 to generate\)/);
    return true;
  };
  const messages = [{ role: 'user', content: story }];
  await assert.rejects(client.chat.completions.create({ ...ask, messages }), tooLong);
  await assert.rejects(client.chat.completions.create({ ...ask, messages, stream: true }), tooLong);
  const reply = await client.chat.completions.create({ ...ask, tool_choice: 'required' });
  assert.equal(reply.choices[0].finish_reason, 'tool_calls', 'the server keeps serving');
});
