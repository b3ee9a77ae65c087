// The chat page of zelko serve. It talks only to this server's own OpenAI endpoints (same origin: the
// Content-Security-Policy allows nothing else) and keeps the conversation in the page. Answers are shown
// through renderMarkdown, which never turns their text into markup.
import { renderMarkdown } from './markdown.js';

const $ = (id) => document.getElementById(id);
const KEY_STORAGE = 'zelko.apiKey';  // sessionStorage: the key lives as long as the tab
const MAX_IMAGE_BYTES = 8 << 20;     // well under the server's default body limit once in base64

const state = {
  models: [],       // from /v1/models: { id, capabilities }
  turns: [],        // the conversation sent with each request: { role, content, image?, view }
  controller: null, // the AbortController of the answer being streamed
  image: null,      // data: URL of the image to send with the next message
};

// ---- API key ----------------------------------------------------------------------------------

function authHeaders() {
  const key = sessionStorage.getItem(KEY_STORAGE);
  return key ? { Authorization: `Bearer ${key}` } : {};
}

function askForKey(message) {
  const dialog = $('key-dialog');
  $('key-message').textContent = message;
  $('api-key').value = '';
  return new Promise((resolve, reject) => {
    const form = $('key-form');
    const done = (event) => {
      event.preventDefault();
      const key = $('api-key').value.trim();
      if (!key) return;
      form.removeEventListener('submit', done);
      dialog.removeEventListener('cancel', cancelled);
      sessionStorage.setItem(KEY_STORAGE, key);
      dialog.close();
      resolve();
    };
    const cancelled = () => {
      form.removeEventListener('submit', done);
      dialog.removeEventListener('cancel', cancelled);
      reject(new Error('This server needs an API key.'));
    };
    form.addEventListener('submit', done);
    dialog.addEventListener('cancel', cancelled);
    dialog.showModal();
    $('api-key').focus();
  });
}

// fetch that asks for the API key whenever the server answers 401, then tries again.
async function apiFetch(path, init = {}) {
  for (;;) {
    const response = await fetch(path, { ...init, headers: { ...init.headers, ...authHeaders() } });
    if (response.status !== 401) return response;
    const refused = sessionStorage.getItem(KEY_STORAGE) !== null;
    sessionStorage.removeItem(KEY_STORAGE);
    await askForKey(refused ? 'The server refused that API key. Enter it again.' : 'This server needs an API key.');
  }
}

async function errorText(response) {
  try {
    const body = await response.json();
    if (body?.error?.message) return body.error.message;
  } catch {
    // not JSON: the status says enough
  }
  return `The server answered ${response.status} ${response.statusText}.`;
}

function setStatus(text) {
  $('status').textContent = text;
}

// ---- Models -----------------------------------------------------------------------------------

function capabilities(model) {
  return Array.isArray(model.capabilities) ? model.capabilities : ['chat'];
}

async function loadModels() {
  try {
    const response = await apiFetch('/v1/models');
    if (!response.ok) throw new Error(await errorText(response));
    const body = await response.json();
    state.models = body.data.filter((model) => capabilities(model).includes('chat'));
    const select = $('model');
    select.replaceChildren();
    for (const model of state.models) {
      const option = document.createElement('option');
      option.value = model.id;
      option.textContent = model.id;
      select.append(option);
    }
    setStatus(state.models.length ? '' : 'This server has no chat model.');
    modelChanged();
  } catch (error) {
    setStatus(`Cannot list the models: ${error.message}`);
  }
}

function selectedModel() {
  return state.models.find((model) => model.id === $('model').value);
}

function modelChanged() {
  const vision = capabilities(selectedModel() ?? {}).includes('vision');
  $('attach').hidden = !vision;
  if (!vision) clearImage();
}

// ---- Image ------------------------------------------------------------------------------------

function clearImage() {
  state.image = null;
  $('image').value = '';
  $('attachment').hidden = true;
  $('attachment-preview').removeAttribute('src');
}

function imageChosen() {
  const file = $('image').files[0];
  if (!file) return clearImage();
  if (file.size > MAX_IMAGE_BYTES) {
    clearImage();
    return setStatus(`The image is larger than ${MAX_IMAGE_BYTES >> 20} MiB.`);
  }
  const reader = new FileReader();
  reader.onload = () => {
    state.image = reader.result;
    $('attachment-preview').src = reader.result;
    $('attachment').hidden = false;
  };
  reader.onerror = () => setStatus('Cannot read that image.');
  reader.readAsDataURL(file);
}

// ---- Messages ---------------------------------------------------------------------------------

function messageView(role) {
  const item = document.createElement('li');
  item.className = `message ${role}`;
  const label = document.createElement('div');
  label.className = 'role';
  label.textContent = role === 'user' ? 'You' : 'Assistant';
  const reasoning = document.createElement('details');
  reasoning.className = 'reasoning';
  reasoning.hidden = true;
  const summary = document.createElement('summary');
  summary.textContent = 'Reasoning';
  const thoughts = document.createElement('div');
  thoughts.className = 'thoughts';
  reasoning.append(summary, thoughts);
  const content = document.createElement('div');
  content.className = 'content';
  const tools = document.createElement('ol');
  tools.className = 'tool-calls';
  tools.hidden = true;
  const figures = document.createElement('div');
  figures.className = 'figures';
  item.append(label, reasoning, content, tools, figures);
  $('messages').append(item);
  return { item, reasoning, thoughts, content, tools, figures };
}

function showUser(turn) {
  const view = messageView('user');
  if (turn.image) {
    const image = document.createElement('img');
    image.className = 'thumbnail';
    image.alt = 'attached image';
    image.src = turn.image;
    view.content.append(image);
  }
  const text = document.createElement('div');
  text.className = 'text';
  text.textContent = turn.content;  // what the user typed is shown as typed, markup included
  view.content.append(text);
  return view;
}

function showAnswer(turn) {
  const { view } = turn;
  view.content.replaceChildren(renderMarkdown(turn.content));
  if (turn.reasoning) {
    view.reasoning.hidden = false;
    view.thoughts.replaceChildren(renderMarkdown(turn.reasoning));
  }
  if (turn.toolCalls.length) {
    view.tools.hidden = false;
    view.tools.replaceChildren(...turn.toolCalls.map((call) => {
      const item = document.createElement('li');
      const code = document.createElement('code');
      code.textContent = `${call.name}(${call.arguments})`;
      item.append(code);
      return item;
    }));
  }
}

// Tool calls arrive in pieces keyed by index: the name once, the arguments as a running text.
function mergeToolCalls(calls, deltas) {
  for (const delta of deltas) {
    const index = delta.index ?? calls.length;
    calls[index] ??= { id: '', name: '', arguments: '' };
    const call = calls[index];
    if (delta.id) call.id = delta.id;
    if (delta.function?.name) call.name += delta.function.name;
    if (delta.function?.arguments) call.arguments += delta.function.arguments;
  }
}

function scrollToEnd() {
  const end = document.scrollingElement;
  end.scrollTop = end.scrollHeight;
}

// ---- Streaming --------------------------------------------------------------------------------

// Yields the data of each server-sent event of a response body.
async function* serverEvents(body) {
  const reader = body.pipeThrough(new TextDecoderStream()).getReader();
  let buffer = '';
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    buffer += value.replace(/\r\n?/g, '\n');
    for (let end = buffer.indexOf('\n\n'); end !== -1; end = buffer.indexOf('\n\n')) {
      const event = buffer.slice(0, end);
      buffer = buffer.slice(end + 2);
      const data = event.split('\n').filter((line) => line.startsWith('data:'))
        .map((line) => line.slice(line[5] === ' ' ? 6 : 5)).join('\n');
      if (data) yield data;
    }
  }
}

function wireMessages() {
  const messages = [];
  const system = $('system').value.trim();
  if (system) messages.push({ role: 'system', content: system });
  for (const turn of state.turns) {
    if (turn.role === 'user' && turn.image) {
      messages.push({ role: 'user', content: [{ type: 'text', text: turn.content },
                                              { type: 'image_url', image_url: { url: turn.image } }] });
    } else {
      messages.push({ role: turn.role, content: turn.content });
    }
  }
  return messages;
}

function numberSetting(id, fallback) {
  const value = Number($(id).value);
  return $(id).value !== '' && Number.isFinite(value) ? value : fallback;
}

// Figures from the usage the server sends last and the page's own clock: the first token's wait
// includes reading the prompt, so the rate counts only the tokens that came after it.
function figuresText(usage, startedAt, firstAt, endedAt) {
  const parts = [];
  if (usage) parts.push(`${usage.completion_tokens} tokens`);
  if (usage && firstAt !== null && usage.completion_tokens > 1 && endedAt > firstAt)
    parts.push(`${((usage.completion_tokens - 1) / ((endedAt - firstAt) / 1000)).toFixed(1)} tokens/s`);
  if (firstAt !== null) parts.push(`first token after ${Math.round(firstAt - startedAt)} ms`);
  return parts.join(' · ');
}

function setBusy(busy) {
  $('send').hidden = busy;
  $('stop').hidden = !busy;
  $('prompt').disabled = busy;
  $('model').disabled = busy;
}

async function send(text) {
  const model = $('model').value;
  if (!model) return setStatus('This server has no chat model to talk to.');
  const user = { role: 'user', content: text, image: state.image };
  user.view = showUser(user);
  clearImage();
  const answer = { role: 'assistant', content: '', reasoning: '', toolCalls: [] };
  answer.view = messageView('assistant');
  state.turns.push(user, answer);
  scrollToEnd();

  const request = {
    model,
    messages: wireMessages().slice(0, -1),  // without the empty answer just added
    temperature: numberSetting('temperature', 0.7),
    max_tokens: Math.max(1, Math.round(numberSetting('max-tokens', 512))),
    stream: true,
    stream_options: { include_usage: true },
  };
  state.controller = new AbortController();
  setBusy(true);
  setStatus('');
  const startedAt = performance.now();
  let firstAt = null;
  let usage = null;
  try {
    const response = await apiFetch('/v1/chat/completions', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(request),
      signal: state.controller.signal,
    });
    if (!response.ok) throw new Error(await errorText(response));
    for await (const data of serverEvents(response.body)) {
      if (data === '[DONE]') break;
      const chunk = JSON.parse(data);
      if (chunk.error) throw new Error(chunk.error.message);
      if (chunk.usage) usage = chunk.usage;
      for (const choice of chunk.choices ?? []) {
        const delta = choice.delta ?? {};
        if (delta.content) answer.content += delta.content;
        if (delta.reasoning_content) answer.reasoning += delta.reasoning_content;
        if (delta.tool_calls) mergeToolCalls(answer.toolCalls, delta.tool_calls);
        if (firstAt === null && (delta.content || delta.reasoning_content || delta.tool_calls))
          firstAt = performance.now();
      }
      showAnswer(answer);
      scrollToEnd();
    }
    answer.view.figures.textContent = figuresText(usage, startedAt, firstAt, performance.now());
  } catch (error) {
    const stopped = error.name === 'AbortError';
    answer.view.item.classList.add(stopped ? 'stopped' : 'failed');
    answer.view.figures.textContent = stopped ? 'stopped' : error.message;
    if (answer.content === '' && state.turns.at(-1) === answer) {
      // Nothing came back: take the turn out of the conversation and give the text back for another try.
      state.turns.splice(-2, 2);
      user.view.item.classList.add(stopped ? 'stopped' : 'failed');
      if ($('prompt').value === '') $('prompt').value = text;
    }
  } finally {
    state.controller = null;
    setBusy(false);
    $('prompt').focus();
  }
}

function stop() {
  state.controller?.abort();
}

function newChat() {
  stop();
  state.turns = [];
  $('messages').replaceChildren();
  setStatus('');
}

// ---- Copy -------------------------------------------------------------------------------------

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // Without a secure context (plain http from another machine) there is no clipboard API.
    const area = document.createElement('textarea');
    area.value = text;
    document.body.append(area);
    area.select();
    const copied = document.execCommand('copy');
    area.remove();
    return copied;
  }
}

async function copyClicked(event) {
  const button = event.target.closest('button.copy');
  if (!button) return;
  const code = button.closest('.code').querySelector('pre code');
  button.textContent = (await copyText(code.textContent)) ? 'Copied' : 'Copy failed';
  setTimeout(() => { button.textContent = 'Copy'; }, 1500);
}

// ---- Wiring -----------------------------------------------------------------------------------

$('composer').addEventListener('submit', (event) => {
  event.preventDefault();
  const text = $('prompt').value;
  if (state.controller || text.trim() === '') return;
  $('prompt').value = '';
  send(text);
});
$('prompt').addEventListener('keydown', (event) => {
  if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
    event.preventDefault();
    $('composer').requestSubmit();
  }
});
$('stop').addEventListener('click', stop);
$('new-chat').addEventListener('click', newChat);
$('model').addEventListener('change', modelChanged);
$('image').addEventListener('change', imageChosen);
$('remove-image').addEventListener('click', clearImage);
$('messages').addEventListener('click', copyClicked);
loadModels();
