// A relay as a Node tool would write one: vscode-jsonrpc's message reader and writer on both
// sides, every message parsed and serialized again on its way through.
//   node middleware.js COMMAND [ARG...]
'use strict';
const { spawn } = require('child_process');
const { StreamMessageReader, StreamMessageWriter } = require('vscode-jsonrpc/node');

const [command, ...args] = process.argv.slice(2);
if (!command) {
  process.stderr.write('usage: node middleware.js COMMAND [ARG...]\n');
  process.exit(2);
}
const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'] });
const fromEditor = new StreamMessageReader(process.stdin);
const toServer = new StreamMessageWriter(child.stdin);
const fromServer = new StreamMessageReader(child.stdout);
const toEditor = new StreamMessageWriter(process.stdout);

fromEditor.listen((message) => toServer.write(message));
fromServer.listen((message) => toEditor.write(message));
fromEditor.onClose(() => child.stdin.end());
child.stdin.on('error', () => {}); // a server gone early shows in its exit status
child.on('close', (code, signal) => {
  // Ends the way the server ended, once what it said has been written.
  process.stdin.destroy();
  if (signal) {
    process.kill(process.pid, signal);
  }
  process.exitCode = code ?? 1;
});
