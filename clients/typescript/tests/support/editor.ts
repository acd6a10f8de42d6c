// An editor session through the shim built in this tree, against the real tsgo, on a copy of
// examples/workspace: the shim's standard streams are the editor's side, answered as an editor
// without configuration would (tsgo waits for its first two requests to be answered). Every
// frame toward the editor is kept, so a test can check that nothing of the carriers got there.
import { type ChildProcess, spawn } from "node:child_process";
import * as fs from "node:fs";
import * as os from "node:os";
import * as path from "node:path";

import { encodeFrame, FrameReader } from "../../src/framing";

// The repository, seen from build-test/tests/support/ (npm test); CTest gives every path instead.
const kRepo = path.resolve(__dirname, "../../../../..");

export interface ShimPaths {
  shim: string;
  tsgo: string;
  workspace: string;
}

// From KESTAL_SHIM, KESTAL_REAL_TSGO and KESTAL_EXAMPLE_WORKSPACE (CTest sets them), else this
// tree's dev build; a string saying what is missing when they are not there.
export function shimPaths(): ShimPaths | string {
  const paths: ShimPaths = {
    shim: process.env["KESTAL_SHIM"] ?? path.join(kRepo, "build/dev/src/relay_shim/main/kestal-relay-shim"),
    tsgo:
      process.env["KESTAL_REAL_TSGO"] ??
      path.join(kRepo, "tools/tsgo/node_modules/@typescript/native-preview-linux-x64/lib/tsgo"),
    workspace: process.env["KESTAL_EXAMPLE_WORKSPACE"] ?? path.join(kRepo, "examples/workspace"),
  };
  for (const [what, p] of Object.entries(paths)) {
    if (!fs.existsSync(p)) {
      return `the ${what} is missing at ${p}`;
    }
  }
  return paths;
}

// In CI a missing shim or tsgo is a failure, elsewhere a reason to skip.
export function skipWithout(): string | false {
  const paths = shimPaths();
  if (typeof paths !== "string") {
    return false;
  }
  if (process.env["CI"]) {
    throw new Error(paths);
  }
  return paths;
}

export function tempDir(): string {
  return fs.mkdtempSync(path.join(os.tmpdir(), "kx-"));
}

export class EditorSession {
  readonly dir: string;
  readonly ws: string;
  readonly controlDir: string;
  // Every body the editor received, in order.
  readonly transcript: string[] = [];
  private readonly child: ChildProcess;
  private readonly reader = new FrameReader();
  private readonly answers = new Map<number, (message: Record<string, unknown>) => void>();
  private nextId = 1;
  private readonly exited: Promise<number | null>;

  private constructor(paths: ShimPaths) {
    this.dir = tempDir();
    this.ws = path.join(this.dir, "ws");
    this.controlDir = path.join(this.dir, "c");
    fs.cpSync(paths.workspace, this.ws, { recursive: true });
    fs.mkdirSync(path.join(this.dir, "tmp"), { mode: 0o700 });
    this.child = spawn(paths.shim, ["--lsp", "--stdio"], {
      cwd: this.ws,
      env: {
        PATH: "/usr/bin:/bin",
        TMPDIR: path.join(this.dir, "tmp"),
        KESTAL_RELAY_REAL_TSGO: paths.tsgo,
        KESTAL_RELAY_CONTROL_DIR: this.controlDir,
        KESTAL_RELAY_SESSION_KEY: "k",
      },
      // tsgo's log on standard error says nothing the tests look at.
      stdio: ["pipe", "pipe", "ignore"],
    });
    this.exited = new Promise((resolve) => this.child.once("exit", (code) => resolve(code)));
    this.child.stdout?.on("data", (chunk: Buffer) => this.onData(chunk));
  }

  // Started, initialized on the workspace copy, and advertised.
  static async start(paths: ShimPaths): Promise<EditorSession> {
    const s = new EditorSession(paths);
    const uri = `file://${s.ws}`;
    await s.request("initialize", {
      processId: null,
      rootUri: uri,
      capabilities: {},
      workspaceFolders: [{ uri, name: "ws" }],
    });
    s.notify("initialized", {});
    await s.advertisementPath();
    return s;
  }

  get pid(): number {
    return this.child.pid as number;
  }

  async advertisementPath(): Promise<string> {
    const file = path.join(this.controlDir, `kestal-relay-shim-k-${this.pid}.json`);
    while (!fs.existsSync(file)) {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    return file;
  }

  request(method: string, params: unknown): Promise<Record<string, unknown>> {
    const id = this.nextId++;
    return new Promise((resolve) => {
      this.answers.set(id, resolve);
      this.send({ jsonrpc: "2.0", id, method, params });
    });
  }

  notify(method: string, params: unknown): void {
    this.send({ jsonrpc: "2.0", method, params });
  }

  // Ends the editor's input, as an editor that quits does; the shim's exit code.
  async stop(): Promise<number | null> {
    this.child.stdin?.end();
    const code = await this.exited;
    fs.rmSync(this.dir, { recursive: true, force: true });
    return code;
  }

  private send(message: unknown): void {
    this.child.stdin?.write(encodeFrame(JSON.stringify(message)));
  }

  private onData(chunk: Buffer): void {
    this.reader.push(chunk);
    for (let body = this.reader.next(); body !== undefined; body = this.reader.next()) {
      const text = body.toString("utf8");
      this.transcript.push(text);
      const m = JSON.parse(text) as Record<string, unknown>;
      if (typeof m["method"] === "string" && m["id"] !== undefined) {
        this.answerServerRequest(m);
      } else if (typeof m["id"] === "number") {
        this.answers.get(m["id"])?.(m);
        this.answers.delete(m["id"]);
      }
    }
  }

  private answerServerRequest(m: Record<string, unknown>): void {
    let result: unknown = null;
    const params = m["params"] as { items?: unknown[] } | undefined;
    if (m["method"] === "workspace/configuration" && Array.isArray(params?.items)) {
      result = params.items.map(() => null);
    }
    this.send({ jsonrpc: "2.0", id: m["id"], result });
  }
}
