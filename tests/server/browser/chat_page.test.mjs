// The chat page of zelko serve in a real browser: Debian's Chromium, headless, driven by playwright-core
// (no browser download), against real servers on loopback ports with stories260K. Every page is watched
// for requests that leave the server's origin, script errors, dialogs and Content-Security-Policy reports.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { startServer as startZelkoServer, stopServer } from './zelko_server.mjs';

const fixtures = process.env.ZELKO_FIXTURES_DIR;
const work = process.env.ZELKO_WORK_DIR ?? process.cwd();
const stories = path.join(process.env.ZELKO_SHARED_MODELS ?? '', 'stories260K.gguf');
const MODEL = 'stories260K.gguf';
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'zelko-chat-page-'));

// stories260K has no chat template of its own.
const template = path.join(scratch, 'chatml.jinja');
fs.writeFileSync(template,
  "{%- for message in messages -%}{{- '<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + '\\n' -}}" +
  "{%- endfor -%}{%- if add_generation_prompt -%}{{- '<|im_start|>assistant\\n' -}}{%- endif -%}");

// What a hostile model could write: markup, an event handler, a javascript: link, and Markdown that must
// still work. The server's grammar makes stories260K write exactly this.
const HOSTILE = [
  '# Hostile',
  '<script>window.pwned = 1</script>',
  '<img src=x onerror="window.pwned = 2"> and <iframe src="/health"></iframe>',
  '[click me](javascript:window.pwned=3) or [home](https://example.com/home) with **bold** and `code`',
  '```js',
  'alert("copied")',
  '```',
].join('\n');
const gbnfString = (text) => JSON.stringify(text);  // a GBNF literal escapes like a JSON string
const hostileGrammar = path.join(scratch, 'hostile.gbnf');
fs.writeFileSync(hostileGrammar, `root ::= ${gbnfString(HOSTILE)}\n`);
const KEY = 'page-key-7d2e';
const keyFile = path.join(scratch, 'key');
fs.writeFileSync(keyFile, `${KEY}\n`);

// Debian's /usr/bin/chromium is a launcher script that sources /etc/chromium.d and adds extensions; the
// test runs the browser binary it launches, with flags of its own only.
function findChromium() {
  if (process.env.ZELKO_CHROMIUM) return process.env.ZELKO_CHROMIUM;
  for (const folder of (process.env.PATH ?? '').split(path.delimiter)) {
    const candidate = path.join(folder, 'chromium');
    if (!fs.existsSync(candidate)) continue;
    const launcher = fs.readFileSync(candidate).subarray(0, 4096).toString('latin1');
    const libdir = /^LIBDIR=(\S+)$/m.exec(launcher);
    if (launcher.startsWith('#!') && libdir && fs.existsSync(path.join(libdir[1].replace('$APPNAME', 'chromium'), 'chromium')))
      return path.join(libdir[1].replace('$APPNAME', 'chromium'), 'chromium');
    return candidate;
  }
  assert.fail('chromium is not on PATH: install the Debian package chromium or set ZELKO_CHROMIUM');
}

const startServer = (args, model = stories) => startZelkoServer(args, model);


const chatLines = (server) => server.log.split('\n').filter((line) => /^POST \/v1\/chat\/completions 200 /.test(line)).length;

async function until(condition, what, ms = 60000) {
  const end = Date.now() + ms;
  while (!(await condition())) {
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// The answer of the API itself for the same request, whole and greedy.
async function apiAnswer(server, messages, maxTokens, headers = {}) {
  const response = await fetch(`${server.url}/v1/chat/completions`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', ...headers },
    body: JSON.stringify({ model: MODEL, messages, temperature: 0, max_tokens: maxTokens }),
  });
  assert.equal(response.status, 200);
  return response.json();
}

const collapse = (text) => text.replace(/\s+/g, ' ').trim();

let browser;
let main;
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'zelko-chromium-'));

before(async () => {
  main = await startServer(['--template', template]);
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: findChromium(),
    headless: true,
    // Without the sandbox (--no-sandbox) only as root, where Chromium cannot start it.
    chromiumSandbox: process.getuid() !== 0,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
    viewport: { width: 960, height: 720 },
  });
});

after(async () => {
  if (browser) await browser.close();
  if (main) await stopServer(main);
  fs.rmSync(scratch, { recursive: true, force: true });
  fs.rmSync(profile, { recursive: true, force: true });
});

// Opens the page of `server` in a new tab and records what the page does beside what the test asks.
async function openPage(server) {
  const page = await browser.newPage();
  const watch = { page, requests: [], errors: [], dialogs: [], console: [] };
  page.on('request', (request) => watch.requests.push(request.url()));
  page.on('pageerror', (error) => watch.errors.push(String(error)));
  page.on('console', (message) => watch.console.push(message.text()));
  page.on('dialog', (dialog) => {
    watch.dialogs.push(dialog.message());
    dialog.dismiss();
  });
  await page.goto(`${server.url}/`);
  return watch;
}

// Nothing left the origin, nothing ran that the page did not mean, the policy refused nothing.
async function assertQuiet(watch, server) {
  const origin = new URL(server.url).origin;
  const foreign = watch.requests.filter((url) => !url.startsWith('data:') && new URL(url).origin !== origin);
  assert.deepEqual(foreign, [], 'requests outside the server');
  assert.deepEqual(watch.errors, [], 'script errors');
  assert.deepEqual(watch.dialogs, [], 'dialogs');
  assert.deepEqual(watch.console.filter((text) => /Content Security Policy/i.test(text)), [], 'policy reports');
  assert.equal(await watch.page.evaluate(() => window.pwned), undefined);
}

async function settings(page, { system = '', temperature = 0, maxTokens = 32 }) {
  await page.locator('#model option').first().waitFor({ state: 'attached' });
  await page.fill('#system', system);
  await page.fill('#temperature', String(temperature));
  await page.fill('#max-tokens', String(maxTokens));
}

// Types a prompt, sends it with Enter and returns the request the page made.
async function ask(page, text) {
  await page.fill('#prompt', text);
  const sent = page.waitForRequest((request) => request.url().endsWith('/v1/chat/completions'));
  await page.press('#prompt', 'Enter');
  return sent;
}

const lastAnswer = (page) => page.locator('.message.assistant').last();

async function answerDone(page) {
  await page.locator('#send').waitFor({ state: 'visible' });
  return { text: await lastAnswer(page).locator('.content').innerText(),
           figures: await lastAnswer(page).locator('.figures').innerText() };
}

test('the page and its files are served with their policy, and --no-webui turns them off', async () => {
  const files = { '/': 'text/html', '/app.js': 'text/javascript', '/markdown.js': 'text/javascript', '/app.css': 'text/css' };
  for (const [file, type] of Object.entries(files)) {
    const response = await fetch(`${main.url}${file}`);
    assert.equal(response.status, 200, file);
    assert.match(response.headers.get('content-type'), new RegExp(`^${type}`));
    assert.equal(response.headers.get('x-content-type-options'), 'nosniff');
    assert.equal(response.headers.get('content-security-policy'),
                 "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; " +
                 "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  }
  const html = await (await fetch(`${main.url}/`)).text();
  assert.doesNotMatch(html, /<script>|<style|\sstyle=|\son[a-z]+=|https?:\/\//, 'no inline code, no foreign address');
  const off = await startServer(['--template', template, '--no-webui']);
  try {
    for (const file of Object.keys(files)) assert.equal((await fetch(`${off.url}${file}`)).status, 404, file);
  } finally {
    await stopServer(off);
  }
});

test('the Markdown subset builds elements and keeps everything else as text', async () => {
  const watch = await openPage(main);
  const cases = [
    ['# Title', '<h1>Title</h1>'],
    ['### Three ###', '<h3>Three</h3>'],
    ['a *b* **c** _d_ `e`', '<p>a <em>b</em> <strong>c</strong> <em>d</em> <code>e</code></p>'],
    ['line one\nline two\n\nnext', '<p>line one<br>line two</p><p>next</p>'],
    ['- one\n- two *x*', '<ul><li>one</li><li>two <em>x</em></li></ul>'],
    ['3. three\n4. four', '<ol start="3"><li>three</li><li>four</li></ol>'],
    ['[site](https://example.com/a?b=1)',
     '<p><a href="https://example.com/a?b=1" target="_blank" rel="noopener noreferrer">site</a></p>'],
    ['[x](javascript:alert(1))', '<p>[x](javascript:alert(1))</p>'],
    ['[x](JavaScript:alert)', '<p>[x](JavaScript:alert)</p>'],
    ['[x](data:text/html,hi)', '<p>[x](data:text/html,hi)</p>'],
    ['[x](//example.com/)', '<p>[x](//example.com/)</p>'],
    ['<b onclick="f()">bold</b>', '<p>&lt;b onclick="f()"&gt;bold&lt;/b&gt;</p>'],
    ['snake_case_name and 2 * 3 * 4', '<p>snake_case_name and 2 * 3 * 4</p>'],
    ['\\*not emphasis\\*', '<p>*not emphasis*</p>'],
    ['```html\n<script>x()</script>\n```',
     '<div class="code"><div class="code-bar"><span class="language">html</span><button class="copy" type="button">Copy</button></div>' +
     '<pre><code>&lt;script&gt;x()&lt;/script&gt;</code></pre></div>'],
    ['```\nstill streaming', '<div class="code"><div class="code-bar"><span class="language"></span>' +
     '<button class="copy" type="button">Copy</button></div><pre><code>still streaming</code></pre></div>'],
  ];
  const rendered = await watch.page.evaluate(async (inputs) => {
    const { renderMarkdown } = await import('/markdown.js');
    return inputs.map((text) => {
      const box = document.createElement('div');
      box.append(renderMarkdown(text));
      return box.innerHTML;
    });
  }, cases.map(([text]) => text));
  cases.forEach(([text, expected], i) => assert.equal(rendered[i], expected, text));
  await assertQuiet(watch, main);
  await watch.page.close();
});

let conversation;  // the page of the two-turn conversation

test('a prompt typed in the page streams the greedy answer of the API', async () => {
  const watch = await openPage(main);
  conversation = watch;
  const { page } = watch;
  await settings(page, { system: 'You tell stories.', temperature: 0, maxTokens: 40 });
  assert.equal(await page.locator('#attach').isHidden(), true, 'no image without --mmproj');
  const request = await ask(page, 'Once upon a time');
  const body = request.postDataJSON();
  const messages = [{ role: 'system', content: 'You tell stories.' }, { role: 'user', content: 'Once upon a time' }];
  assert.deepEqual(body, { model: MODEL, messages, temperature: 0, max_tokens: 40, stream: true,
                           stream_options: { include_usage: true } });
  const shown = await answerDone(page);
  const expected = await apiAnswer(main, messages, 40);
  assert.ok(expected.choices[0].message.content.length > 20);
  assert.equal(collapse(shown.text), collapse(expected.choices[0].message.content));
  assert.match(shown.figures, new RegExp(`^${expected.usage.completion_tokens} tokens(?: · [0-9.]+ tokens/s)? · first token after \\d+ ms$`));
  assert.equal(await page.locator('.message.user .text').innerText(), 'Once upon a time');
  await assertQuiet(watch, main);
});

test('a second turn sends the whole conversation', async () => {
  const { page } = conversation;
  const first = await apiAnswer(main, [{ role: 'system', content: 'You tell stories.' },
                                       { role: 'user', content: 'Once upon a time' }], 40);
  const request = await ask(page, 'The dog was happy.');
  const messages = [{ role: 'system', content: 'You tell stories.' }, { role: 'user', content: 'Once upon a time' },
                    { role: 'assistant', content: first.choices[0].message.content },
                    { role: 'user', content: 'The dog was happy.' }];
  assert.deepEqual(request.postDataJSON().messages, messages);
  const shown = await answerDone(page);
  const expected = await apiAnswer(main, messages, 40);
  assert.equal(collapse(shown.text), collapse(expected.choices[0].message.content));
  assert.equal(await page.locator('.message').count(), 4);
  await page.screenshot({ path: path.join(work, 'chat-page.png') });
  await assertQuiet(conversation, main);
  await page.close();
});

test('Stop ends the stream and the generation on the server', async () => {
  const watch = await openPage(main);
  const { page } = watch;
  // Far more tokens than the test waits for: the answer is still streaming when Stop is pressed.
  await settings(page, { temperature: 0, maxTokens: 200000 });
  const before = chatLines(main);
  await ask(page, 'Once upon a time');
  await until(async () => (await lastAnswer(page).locator('.content').innerText()).length > 40, 'streamed text');
  assert.equal(await page.locator('#stop').isVisible(), true);
  await page.click('#stop');
  await page.locator('#send').waitFor({ state: 'visible' });
  const stoppedAt = await lastAnswer(page).locator('.content').innerText();
  assert.equal(await lastAnswer(page).locator('.figures').innerText(), 'stopped');
  // The server logs a stream when its generation has ended; with one sequence, the next request could
  // not start while the stopped one still generated.
  await until(() => chatLines(main) === before + 1, 'the log line of the stopped request');
  const next = await apiAnswer(main, [{ role: 'user', content: 'Hello' }], 4);
  assert.equal(next.usage.completion_tokens, 4);
  assert.equal(await lastAnswer(page).locator('.content').innerText(), stoppedAt, 'the answer stopped growing');
  // The stopped answer stays in the conversation, as far as it came.
  await page.fill('#max-tokens', '8');
  const request = await ask(page, 'And then?');
  assert.deepEqual(request.postDataJSON().messages.map((message) => message.role), ['user', 'assistant', 'user']);
  assert.equal(collapse(request.postDataJSON().messages[1].content), collapse(stoppedAt));
  await answerDone(page);
  await assertQuiet(watch, main);
  await page.close();
});

test('a hostile answer and a hostile prompt are shown as text, and nothing runs', async () => {
  const hostile = await startServer(['--template', template, '--grammar-file', hostileGrammar]);
  try {
    const watch = await openPage(hostile);
    const { page } = watch;
    await browser.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: hostile.url });
    await settings(page, { temperature: 0, maxTokens: 1000 });
    const prompt = '<img src=x onerror="window.pwned = 4"> [x](javascript:window.pwned=5) <script>window.pwned = 6</script>';
    await ask(page, prompt);
    await answerDone(page);
    const answer = lastAnswer(page).locator('.content');
    assert.equal(await page.locator('.message.user .text').innerText(), prompt);
    // The whole answer arrived (the grammar ends it), and every piece of markup is text.
    const text = await answer.innerText();
    for (const line of HOSTILE.split('\n').slice(1, 3)) assert.ok(text.includes(line), line);
    assert.ok(text.includes('[click me](javascript:window.pwned=3)'));
    assert.equal(await page.locator('#messages script, #messages img, #messages iframe').count(), 0);
    assert.equal(await answer.locator('h1').innerText(), 'Hostile');
    assert.equal(await answer.locator('strong').innerText(), 'bold');
    const links = await page.locator('#messages a').evaluateAll((nodes) => nodes.map((a) => [a.href, a.rel, a.textContent]));
    assert.deepEqual(links, [['https://example.com/home', 'noopener noreferrer', 'home']]);
    assert.equal(await answer.locator('.code .language').innerText(), 'js');
    await answer.locator('.code button.copy').click();
    await until(async () => (await answer.locator('.code button.copy').innerText()) === 'Copied', 'Copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'alert("copied")');
    await page.screenshot({ path: path.join(work, 'chat-page-hostile.png') });
    await assertQuiet(watch, hostile);
    await page.close();
  } finally {
    await stopServer(hostile);
  }
});

test('the page asks for the API key and keeps it for its tab only', async () => {
  const guarded = await startServer(['--template', template, '--api-key-file', keyFile]);
  try {
    for (const file of ['/', '/app.js', '/app.css', '/markdown.js'])
      assert.equal((await fetch(`${guarded.url}${file}`)).status, 200, `${file} needs no key`);
    assert.equal((await fetch(`${guarded.url}/v1/models`)).status, 401);

    const watch = await openPage(guarded);
    const { page } = watch;
    const dialog = page.locator('#key-dialog');
    await dialog.waitFor({ state: 'visible' });
    assert.equal(await page.locator('#key-message').innerText(), 'This server needs an API key.');
    await page.fill('#api-key', 'wrong-key');
    await page.click('#key-submit');
    await until(async () => (await page.locator('#key-message').innerText()).includes('refused'), 'the refusal');
    await page.fill('#api-key', KEY);
    await page.click('#key-submit');
    await dialog.waitFor({ state: 'hidden' });
    await settings(page, { temperature: 0, maxTokens: 8 });
    const request = await ask(page, 'Once upon a time');
    assert.equal(request.headers().authorization, `Bearer ${KEY}`);
    const shown = await answerDone(page);
    const expected = await apiAnswer(guarded, [{ role: 'user', content: 'Once upon a time' }], 8,
                                     { Authorization: `Bearer ${KEY}` });
    assert.equal(collapse(shown.text), collapse(expected.choices[0].message.content));
    assert.deepEqual(await page.evaluate(() => [sessionStorage.getItem('zelko.apiKey'), localStorage.length]), [KEY, 0]);
    await page.reload();
    await page.locator('#model option').first().waitFor({ state: 'attached' });
    assert.equal(await dialog.isVisible(), false, 'a reload keeps the key of the tab');
    // The console shows the refused requests (401): that is the browser's own report, nothing more.
    watch.console = watch.console.filter((line) => !/status of 401/.test(line));
    await assertQuiet(watch, guarded);

    const other = await openPage(guarded);
    await other.page.locator('#key-dialog').waitFor({ state: 'visible' });
    await other.page.close();
    await page.close();
  } finally {
    await stopServer(guarded);
  }
});

test('an image can be attached when the server has --mmproj', async () => {
  // The generated projector pairs with the generated 64-wide text model (as in the client tests).
  const vision = await startServer(['--mmproj', path.join(fixtures, 'mmproj-vision.gguf')],
                                   path.join(fixtures, 'llm-bpe.gguf'));
  try {
    const watch = await openPage(vision);
    const { page } = watch;
    await settings(page, { temperature: 0, maxTokens: 8 });
    await page.locator('#attach').waitFor({ state: 'visible' });
    await page.setInputFiles('#image', path.join(fixtures, 'image.png'));
    await page.locator('#attachment').waitFor({ state: 'visible' });
    const request = await ask(page, 'what is it');
    const [message] = request.postDataJSON().messages;
    const png = fs.readFileSync(path.join(fixtures, 'image.png')).toString('base64');
    assert.deepEqual(message, { role: 'user', content: [{ type: 'text', text: 'what is it' },
                                                        { type: 'image_url', image_url: { url: `data:image/png;base64,${png}` } }] });
    const shown = await answerDone(page);
    assert.match(shown.figures, /^\d+ tokens/);
    assert.equal(await page.locator('.message.user img.thumbnail').count(), 1);
    assert.equal(await page.locator('#attachment').isHidden(), true, 'the image went with its message');
    await assertQuiet(watch, vision);
    await page.close();
  } finally {
    await stopServer(vision);
  }
});
