// Starts <dir>/tsgo the way VS Code's TypeScript (Native Preview) extension does (a child with
// "--lsp --stdio" over pipes), plays a minimal editor on one file, and prints the hover text.
// The file is opened with one type error added at its end, and the driver pulls diagnostics for
// it as the extension's client does; it writes what tsgo answered to <out>/diagnostics.json.
// While the session is open it also copies the advertisements in the control folder to
// <out>/advertisements.json, so the caller can check the session key without racing the shim.
// The session ends as the extension ends it, or, with "kill", by SIGKILL to the process it
// started, as editors do to a server that does not stop in time.
// Usage: node vscode_driver.mjs <dir holding tsgo> <control folder> <workspace> <file> <line>
//          <char> <out> [kill]
import { spawn } from "node:child_process";
import { pathToFileURL } from "node:url";
import { readFileSync, readdirSync, writeFileSync } from "node:fs";

const [dir, controlDir, workspace, file, line, character, out, ending] = process.argv.slice(2);
const child = spawn(`${dir}/tsgo`, ["--lsp", "--stdio"], { stdio: ["pipe", "pipe", "inherit"] });
const deadline = setTimeout(() => {
  console.error("no hover within 60 s");
  child.kill("SIGKILL");
  process.exit(1);
}, 60_000);

const send = (message) => {
  const body = Buffer.from(JSON.stringify({ jsonrpc: "2.0", ...message }));
  child.stdin.write(`Content-Length: ${body.length}\r\n\r\n`);
  child.stdin.write(body);
};

const waiting = new Map(); // request id -> resolve
let nextId = 1;
const request = (method, params) =>
  new Promise((resolve) => {
    const id = nextId++;
    waiting.set(id, resolve);
    send({ id, method, params });
  });

let input = Buffer.alloc(0);
child.stdout.on("data", (chunk) => {
  input = Buffer.concat([input, chunk]);
  for (;;) {
    const end = input.indexOf("\r\n\r\n");
    if (end < 0) return;
    const length = Number(/Content-Length: (\d+)/i.exec(input.subarray(0, end).toString())[1]);
    if (input.length < end + 4 + length) return;
    const message = JSON.parse(input.subarray(end + 4, end + 4 + length).toString());
    input = input.subarray(end + 4 + length);
    if (message.method !== undefined && message.id !== undefined) {
      // tsgo waits for answers to its configuration and registration requests.
      const result = message.method === "workspace/configuration" ? message.params.items.map(() => null) : null;
      send({ id: message.id, result });
    } else if (message.method === undefined) {
      waiting.get(message.id)?.(message);
    }
  }
});

const rootUri = pathToFileURL(workspace).href;
const uri = pathToFileURL(file).href;
const init = await request("initialize", {
  processId: process.pid,
  rootUri,
  workspaceFolders: [{ uri: rootUri, name: "workspace" }],
  capabilities: {
    textDocument: { hover: { contentFormat: ["markdown", "plaintext"] }, diagnostic: {} },
  },
});
if (init.error) {
  console.error("initialize failed:", JSON.stringify(init.error));
  process.exit(1);
}
send({ method: "initialized", params: {} });
send({
  method: "textDocument/didOpen",
  params: {
    textDocument: {
      uri,
      languageId: "typescript",
      version: 1,
      text: `${readFileSync(file, "utf8")}\nexport const broken: number = "not a number";\n`,
    },
  },
});
const hover = await request("textDocument/hover", {
  textDocument: { uri },
  position: { line: Number(line), character: Number(character) },
});
console.log(JSON.stringify(hover.result?.contents ?? hover));
const diagnostics = await request("textDocument/diagnostic", { textDocument: { uri } });
writeFileSync(`${out}/diagnostics.json`, JSON.stringify(diagnostics));
const advertisements = readdirSync(controlDir)
  .filter((name) => name.endsWith(".json"))
  .map((name) => ({ name, record: JSON.parse(readFileSync(`${controlDir}/${name}`, "utf8")) }));
writeFileSync(`${out}/advertisements.json`, JSON.stringify(advertisements));

const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
if (ending === "kill") {
  child.kill("SIGKILL");
} else {
  // Leave as the extension does when the window closes; the shim and tsgo then end by themselves.
  await request("shutdown", null);
  send({ method: "exit" });
}
child.stdin.end();
const status = await exited;
clearTimeout(deadline);
console.error(`tsgo ended: ${JSON.stringify(status)}`);
