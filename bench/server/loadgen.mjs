// The server benchmark's load generator: N streamed completions of one prompt at a fixed concurrency,
// then the same N cut to one token (time to first token), against any server with an OpenAI-style
// /v1/completions. Plain fetch, no packages.
//   node loadgen.mjs --url URL --model NAME [--requests 8] [--concurrency 1] [--max-tokens 64] [--prompt TEXT]
//                    [--label NAME]                     prints one JSON line of figures
//   node loadgen.mjs --report FILE.jsonl                 prints the comparison table of such lines
import fs from 'node:fs';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, arg, i, all) => (arg.startsWith('--') ? [...pairs, [arg.slice(2), all[i + 1]]] : pairs), []));

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  const rank = (p / 100) * (sorted.length - 1);
  const lo = Math.floor(rank);
  const hi = Math.ceil(rank);
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (rank - lo);
}

// One streamed request: time to the first generated text, and the tokens generated (from the usage
// chunk; text chunks are no count, since a server may hold back bytes of an unfinished character).
async function one(url, body) {
  const start = performance.now();
  const response = await fetch(`${url}/v1/completions`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  if (!response.ok) throw new Error(`HTTP ${response.status}: ${await response.text()}`);
  const decoder = new TextDecoder();
  let buffer = '';
  let first = null;
  let chunks = 0;
  let usage = null;
  for await (const bytes of response.body) {
    buffer += decoder.decode(bytes, { stream: true });
    let end;
    while ((end = buffer.indexOf('\n\n')) >= 0) {
      const event = buffer.slice(0, end);
      buffer = buffer.slice(end + 2);
      for (const line of event.split('\n')) {
        if (!line.startsWith('data: ') || line === 'data: [DONE]') continue;
        const chunk = JSON.parse(line.slice(6));
        if (chunk.usage?.completion_tokens !== undefined) usage = chunk.usage.completion_tokens;
        const text = chunk.choices?.[0]?.text ?? '';
        if (text === '') continue;
        chunks += 1;
        first ??= performance.now();
      }
    }
  }
  const end = performance.now();
  if (usage === null) throw new Error(`no usage in the stream (${chunks} text chunks)`);
  return { ttft: (first ?? end) - start, tokens: usage, total: end - start };
}

async function load() {
  const url = args.url;
  const requests = Number(args.requests ?? 8);
  const concurrency = Number(args.concurrency ?? 1);
  const body = {
    model: args.model,
    prompt: args.prompt ?? 'Once upon a time, in a small village by the sea, there lived an old fisherman who',
    max_tokens: Number(args['max-tokens'] ?? 64),
    temperature: 0,
    stream: true,
    stream_options: { include_usage: true },
  };
  await one(url, { ...body, max_tokens: 4 }); // warm-up, not counted
  const results = [];
  let next = 0;
  const start = performance.now();
  await Promise.all(Array.from({ length: concurrency }, async () => {
    while (next < requests) {
      next += 1;
      results.push(await one(url, body));
    }
  }));
  const wall = (performance.now() - start) / 1000;
  // Time to first token: the latency of the same requests cut to one token. The first streamed text is
  // no measure of it, since servers hold back the bytes of an unfinished character for a while.
  const probes = [];
  next = 0;
  await Promise.all(Array.from({ length: concurrency }, async () => {
    while (next < requests) {
      next += 1;
      probes.push((await one(url, { ...body, max_tokens: 1 })).total);
    }
  }));
  const ttfts = probes.sort((a, b) => a - b);
  const firstTexts = results.map((r) => r.ttft).sort((a, b) => a - b);
  const tokens = results.reduce((sum, r) => sum + r.tokens, 0);
  console.log(JSON.stringify({
    label: args.label ?? url,
    concurrency,
    requests,
    max_tokens: body.max_tokens,
    tokens,
    wall_s: +wall.toFixed(3),
    tokens_per_s: +(tokens / wall).toFixed(2),
    ttft_p50_ms: +percentile(ttfts, 50).toFixed(1),
    ttft_p95_ms: +percentile(ttfts, 95).toFixed(1),
    first_text_p50_ms: +percentile(firstTexts, 50).toFixed(1),
  }));
}

function report(file) {
  const rows = fs.readFileSync(file, 'utf8').trim().split('\n').map((line) => JSON.parse(line));
  const by = (label, c) => rows.find((r) => r.label === label && r.concurrency === c);
  const lines = ['| concurrency | server | tokens | tokens/s (aggregate) | TTFT p50 ms | TTFT p95 ms | first text p50 ms |',
                 '|---|---|---|---|---|---|---|'];
  for (const c of [...new Set(rows.map((r) => r.concurrency))]) {
    const ours = by('zelko', c);
    const theirs = by('llama-server', c);
    for (const r of [ours, theirs].filter(Boolean))
      lines.push(`| ${c} | ${r.label} | ${r.tokens} | ${r.tokens_per_s} | ${r.ttft_p50_ms} | ${r.ttft_p95_ms} | ${r.first_text_p50_ms} |`);
    if (ours && theirs)
      lines.push(`| ${c} | **zelko / llama-server** | | **${(ours.tokens_per_s / theirs.tokens_per_s).toFixed(3)}** | ` +
                 `**${(ours.ttft_p50_ms / theirs.ttft_p50_ms).toFixed(3)}** | ${(ours.ttft_p95_ms / theirs.ttft_p95_ms).toFixed(3)} | ` +
                 `${(ours.first_text_p50_ms / theirs.first_text_p50_ms).toFixed(3)} |`);
  }
  console.log(lines.join('\n'));
}

if (args.report) report(args.report);
else await load();
