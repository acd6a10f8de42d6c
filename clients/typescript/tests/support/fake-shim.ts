// A scripted peer in place of the shim: an advertisement of this process (0600, in a control
// folder) naming a socket in a private kr-ctl-… folder (0700), and a server that answers each
// request as the test's script says. It lets tests send what a real shim sends only at awkward
// moments: notifications between replies, refusals, exact 64-bit numbers.
import * as fs from "node:fs";
import * as net from "node:net";
import * as path from "node:path";

import { encodeFrame, FrameReader } from "../../src/framing";
import { stringify } from "../../src/json";
import { tempDir } from "./editor";

export const kNonce = "993f7b563c8d7e7a10b4e5700687cee35f96e010603c63cb55f207e3751d2cf5";
export const kWirePinText = "11805060530710887257";
export const kHashText = "9137599415899574964";

export interface Request {
  id: unknown;
  method: string;
  params: unknown;
}

// What the script does with a request: messages to write (replies, notifications), in order.
export type Script = (request: Request, peer: FakeShim) => unknown[];

export function reply(request: Request, result: unknown): unknown {
  return { id: request.id, jsonrpc: "2.0", result };
}

export function refuse(request: Request, code: number, message: string): unknown {
  return { error: { code, message }, id: request.id, jsonrpc: "2.0" };
}

export function notification(method: string, params: unknown): unknown {
  return { jsonrpc: "2.0", method, params };
}

export const kWitness = (root: string): unknown => ({
  observedInitializeId: 0,
  rootUri: `file://${root}`,
  serverInfoVersion: "7.0.0-dev",
  workspaceFolders: [{ name: "ws", uri: `file://${root}` }],
});

// Answers as a shim whose editor opened `root`: a hello with an exact wire pin, a status, ok to
// every carrier method, null to feature requests.
export function shimLike(root: string): Script {
  return (request) => {
    switch (request.method) {
      case "kestal/hello":
        return [
          `{"id":${JSON.stringify(request.id)},"jsonrpc":"2.0","result":{"capabilities":["carrierInjection","apiSession","waitInitialized","featureRequests"],"editorSessionGeneration":1797333535563537,"protocol":2,"sessionId":"ctl-1-0","wirePin":${kWirePinText}}}`,
        ];
      case "kestal/waitInitialized":
        return [reply(request, kWitness(root))];
      case "kestal/status":
        return [
          reply(request, { apiSessionActive: false, helloCompleted: true, initialized: true, openCarriers: 0, protocol: 2 }),
        ];
      case "kestal/featureRequest":
        return [reply(request, { result: null })];
      case "kestal/initializeApiSession":
        return [
          `{"id":${JSON.stringify(request.id)},"jsonrpc":"2.0","result":{"handleKind":"integer","socketPath":"/tmp/tsgo-api-x","wirePin":${kWirePinText}}}`,
        ];
      default:
        return [reply(request, { ok: true })];
    }
  };
}

export interface FakeOptions {
  script: Script;
  // Replaces members of the advertisement (written as JSON text of their values).
  advertisement?: Record<string, string>;
}

export class FakeShim {
  readonly dir: string;
  readonly controlDir: string;
  readonly endpoint: string;
  readonly advertisementPath: string;
  // Every request received, in order.
  readonly received: Request[] = [];
  private readonly server: net.Server;
  private readonly sockets = new Set<net.Socket>();
  private readonly options: FakeOptions;

  private constructor(options: FakeOptions) {
    this.options = options;
    this.dir = tempDir();
    this.controlDir = path.join(this.dir, "c");
    fs.mkdirSync(path.join(this.controlDir, "kr-ctl-0123456789abcdef"), { recursive: true, mode: 0o700 });
    this.endpoint = path.join(this.controlDir, "kr-ctl-0123456789abcdef", "s.sock");
    this.advertisementPath = path.join(this.controlDir, `kestal-relay-shim-k-${process.pid}.json`);
    this.server = net.createServer((socket) => this.serve(socket));
  }

  static async start(options: FakeOptions): Promise<FakeShim> {
    const fake = new FakeShim(options);
    await new Promise<void>((resolve) => fake.server.listen(fake.endpoint, resolve));
    fs.chmodSync(fake.endpoint, 0o600);
    const members: Record<string, string> = {
      advertisementVersion: "1",
      protocol: "2",
      endpoint: JSON.stringify(fake.endpoint),
      nonce: JSON.stringify(kNonce),
      pid: String(process.pid),
      sessionKey: '"k"',
      realTsgo: '"/opt/tsgo"',
      realTsgoHash: kHashText,
      wirePin: kWirePinText,
      editorSessionGeneration: "1797333535563537",
      ...options.advertisement,
    };
    const text = "{\n" + Object.entries(members).map(([k, v]) => `  "${k}": ${v}`).join(",\n") + "\n}";
    fs.writeFileSync(fake.advertisementPath, text, { mode: 0o600 });
    return fake;
  }

  // Writes to every open connection, outside any reply.
  push(message: unknown): void {
    for (const socket of this.sockets) {
      this.write(socket, message);
    }
  }

  // Ends every connection from the shim's side.
  hangUp(): void {
    for (const socket of this.sockets) {
      socket.end();
    }
  }

  async stop(): Promise<void> {
    for (const socket of this.sockets) {
      socket.destroy();
    }
    await new Promise((resolve) => this.server.close(resolve));
    fs.rmSync(this.dir, { recursive: true, force: true });
  }

  methods(): string[] {
    return this.received.map((r) => r.method);
  }

  private serve(socket: net.Socket): void {
    this.sockets.add(socket);
    socket.on("close", () => this.sockets.delete(socket));
    socket.on("error", () => undefined);
    const reader = new FrameReader();
    socket.on("data", (chunk: Buffer) => {
      reader.push(chunk);
      for (let body = reader.next(); body !== undefined; body = reader.next()) {
        const m = JSON.parse(body.toString("utf8")) as Record<string, unknown>;
        const request: Request = { id: m["id"], method: String(m["method"]), params: m["params"] };
        this.received.push(request);
        for (const out of this.options.script(request, this)) {
          this.write(socket, out);
        }
      }
    });
  }

  private write(socket: net.Socket, message: unknown): void {
    socket.write(encodeFrame(typeof message === "string" ? message : stringify(message)));
  }
}
