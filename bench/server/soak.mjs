// Thousands of mixed requests against a running `zelko serve`, printing the server's resident memory
// after each round: whole and streamed chats, streams cut off by the client, embeddings, refusals.
//   node soak.mjs --url URL --pid PID --model NAME [--embedding-model NAME] [--rounds 10] [--per-round 200]
import fs from 'node:fs';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, arg, i, all) => (arg.startsWith('--') ? [...pairs, [arg.slice(2), all[i + 1]]] : pairs), []));
const rss = () => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${args.pid}/status`, 'utf8'))[1]);
const post = (path, body, signal) => fetch(`${args.url}${path}`, {
  method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body), signal });
const messages = [{ role: 'user', content: 'Once upon a time' }];

async function one(i) {
  switch (i % 5) {
    case 0: return (await post('/v1/chat/completions', { model: args.model, messages, max_tokens: 16 })).text();
    case 1: {
      const response = await post('/v1/completions', { model: args.model, prompt: 'Once', max_tokens: 16, stream: true });
      return response.text();
    }
    case 2: {
      const controller = new AbortController();
      const response = await post('/v1/completions', { model: args.model, prompt: 'Once', max_tokens: 100000, stream: true },
                                  controller.signal);
      const reader = response.body.getReader();
      await reader.read();
      controller.abort();
      return reader.read().catch(() => null);
    }
    case 3:
      if (args['embedding-model'])
        return (await post('/v1/embeddings', { model: args['embedding-model'], input: ['hello world', 'what is a cat'] })).text();
      return null;
    default: return (await post('/v1/chat/completions', { model: args.model, messages, n: 3 })).text();
  }
}

const rounds = Number(args.rounds ?? 10);
const perRound = Number(args['per-round'] ?? 200);
console.log(`start: ${rss()} kB`);
for (let round = 1; round <= rounds; ++round) {
  for (let i = 0; i < perRound; i += 2) await Promise.all([one(i), one(i + 1)]);
  console.log(`after ${round * perRound} requests: ${rss()} kB`);
}
