// Starts and stops a real `zelko serve` for the Node test suites: on a free loopback port, its standard
// error kept for the assertions. run_node_tests.sh copies this file beside each suite.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';

const program = process.env.ZELKO_CLI;

export async function startServer(args, model) {
  const child = spawn(program, ['serve', '-m', model, '--port', '0', '--threads', '1', ...args],
                      { stdio: ['ignore', 'ignore', 'pipe'] });
  const server = { child, log: '' };
  server.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  server.url = await new Promise((resolve, reject) => {
    child.stderr.on('data', (data) => {
      server.log += data;
      const match = server.log.match(/ on (http:\/\/127\.0\.0\.1:\d+)/);
      if (match) resolve(match[1]);
    });
    server.exited.then(({ code }) => reject(new Error(`zelko serve exited with ${code}:\n${server.log}`)));
  });
  return server;
}

export async function stopServer(server) {
  server.child.kill('SIGTERM');
  const { code, signal } = await server.exited;
  assert.equal(code, 0, `exit ${code} ${signal}\n${server.log}`);
  assert.doesNotMatch(server.log, /zelko_deinit failed/);
}
