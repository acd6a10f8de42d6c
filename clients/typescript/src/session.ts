// A control session with one running shim: check, connect, hello, then one method per control
// request. Calls may overlap; the shim answers one connection's requests in order, and replies
// are matched to calls by id. Every call is bounded by the session's timeout (30 s by default,
// above the shim's own 10 s bounds and the 20 s a synced carrier call may take there).
//
// Notifications can arrive between any two replies and are read all the time. They come out as
// events: "notification" for each, then "fatal" or "carrierClosed" for those two, and "close"
// once the connection has ended. A session keeps Node running until it is closed.
import { EventEmitter } from "node:events";
import * as net from "node:net";

import { type Advertisement, kProtocolVersion, readAdvertisement } from "./advertisement";
import { Carrier, type CarrierSpec } from "./carrier";
import { errnoOf, RelayError } from "./errors";
import { encodeFrame, FrameError, FrameReader } from "./framing";
import { isObject, isSafeUnsigned, isUint64, type Json, parseWithExactIntegers, stringify } from "./json";
import { fileUri, languageIdFor, pathOfFileUri, Placement, weaklyCanonical } from "./placement";
import { checkEndpoint, pidState } from "./trust";

export const kFeatureMethods = [
  "textDocument/completion",
  "completionItem/resolve",
  "textDocument/hover",
  "textDocument/definition",
  "textDocument/typeDefinition",
  "textDocument/references",
  "textDocument/rename",
  "textDocument/signatureHelp",
  "textDocument/codeAction",
  "textDocument/semanticTokens/full",
  "textDocument/documentHighlight",
  "textDocument/inlayHint",
  "textDocument/diagnostic",
] as const;
export type FeatureMethod = (typeof kFeatureMethods)[number];

export interface HelloResult {
  capabilities: string[];
  editorSessionGeneration: number;
  protocol: number;
  /** "ctl-<pid>-<n>" */
  sessionId: string;
  wirePin: bigint;
}

export interface Status {
  apiSessionActive: boolean;
  helloCompleted: boolean;
  initialized: boolean;
  openCarriers: number;
  protocol: number;
}

/** The editor's initialize as the relay saw it. */
export interface InitializeWitness {
  observedInitializeId: Json;
  rootUri: string | null;
  serverInfoVersion: string | null;
  workspaceFolders: Json | null;
}

export interface ApiSession {
  handleKind: string;
  /** tsgo's API pipe, which speaks tsgo's own API protocol. */
  socketPath: string;
  wirePin: bigint;
}

export interface Notification {
  method: string;
  params: unknown;
}

/** "kestal/fatal": the relay stopped; calls that need it fail from now on. */
export interface FatalParams {
  reason: string; // "relayDeath"
  detail: string;
}

/** "kestal/carrierClosed": the shim closed one of this session's carriers. */
export interface CarrierClosedEvent {
  uri: string;
  reason: string; // "editorOpened": the editor opened that document
  /** This session's handle of it, now closed; undefined when none is open at that URI. */
  carrier: Carrier | undefined;
}

export interface SessionEvents {
  notification: [Notification];
  fatal: [FatalParams];
  carrierClosed: [CarrierClosedEvent];
  /** The connection ended; the error says why when it was not closed from this side. */
  close: [RelayError | undefined];
}

export interface SessionOptions {
  /** A free-form name of the program, sent in the hello. */
  clientName?: string;
  /** Bound of every call, the connect and the hello included. */
  timeoutMs?: number;
  /** Aborting it closes the session: pending and later calls reject with "aborted". */
  signal?: AbortSignal;
}

export interface CallOptions {
  timeoutMs?: number;
}

export const kDefaultTimeoutMs = 30_000;

const kCarrierClosedMethod = "kestal/carrierClosed";
const kFatalMethod = "kestal/fatal";
const kTsconfigVersion = 1;

interface Pending {
  method: string;
  /** Members whose 64-bit values must be read exactly. */
  exact: readonly string[];
  resolve: (result: unknown) => void;
  reject: (error: RelayError) => void;
  timer: NodeJS.Timeout;
}

/** One placement folder's tsconfig carrier, shared by the carriers in it. */
interface FolderUse {
  ready: Promise<void>;
  holders: number;
  tsconfigUri: string;
  tsconfigOpen: boolean;
}

let unnamedCarriers = 0;

function badReply(method: string, result: unknown): RelayError {
  return new RelayError("badReply", `unexpected result of ${method}: ${stringify(result)}`);
}

function isOk(result: unknown): boolean {
  return isObject(result) && result["ok"] === true;
}

/** Local paths of every workspace folder's uri and rootUri, without duplicates. */
export function workspaceRoots(witness: InitializeWitness): string[] {
  const out: string[] = [];
  const add = (uri: unknown): void => {
    const p = typeof uri === "string" ? pathOfFileUri(uri) : undefined;
    if (p === undefined) {
      return;
    }
    const trimmed = p.length > 1 ? p.replace(/\/+$/, "") || "/" : p;
    if (!out.includes(trimmed)) {
      out.push(trimmed);
    }
  };
  if (Array.isArray(witness.workspaceFolders)) {
    for (const folder of witness.workspaceFolders) {
      if (isObject(folder)) {
        add(folder["uri"]);
      }
    }
  }
  add(witness.rootUri);
  return out;
}

function connectUnix(endpoint: string, timeoutMs: number): Promise<net.Socket> {
  const deadline = Date.now() + timeoutMs;
  return new Promise((resolve, reject) => {
    const attempt = (): void => {
      const socket = net.createConnection({ path: endpoint });
      const timer = setTimeout(() => {
        socket.destroy();
        reject(new RelayError("timeout", `connect ${endpoint}: no answer within ${timeoutMs} ms`));
      }, Math.max(0, deadline - Date.now()));
      socket.once("connect", () => {
        clearTimeout(timer);
        socket.removeAllListeners("error");
        resolve(socket);
      });
      socket.once("error", (error) => {
        clearTimeout(timer);
        socket.destroy();
        const code = errnoOf(error);
        // A Unix socket whose backlog is full says EAGAIN instead of queueing the connect.
        if (code === "EAGAIN" && Date.now() < deadline) {
          setTimeout(attempt, 5);
          return;
        }
        const gone = code === "ECONNREFUSED" || code === "ENOENT";
        reject(new RelayError(gone ? "disconnected" : "io", `connect ${endpoint}: ${error.message}`, { cause: error }));
      });
    };
    attempt();
  });
}

export class Session extends EventEmitter<SessionEvents> {
  readonly advertisement: Advertisement;
  private hello_: HelloResult | undefined;
  private readonly socket: net.Socket;
  private readonly reader = new FrameReader();
  private readonly pending = new Map<number, Pending>();
  private nextId = 1;
  private readonly timeoutMs: number;
  private closed_ = false;
  private closedHere = false;
  private closeError: RelayError | undefined;
  private fatal_: FatalParams | undefined;
  private witness: Promise<InitializeWitness> | undefined;
  /** null while the carrier is being opened. */
  private readonly carriers = new Map<string, Carrier | null>();
  private readonly folders = new Map<string, FolderUse>();
  private readonly closedPromise: Promise<void>;

  /**
   * Re-reads and checks the advertisement, checks the advertised process and the socket's place,
   * connects and sends the hello with the nonce.
   */
  static async open(given: Advertisement, options: SessionOptions = {}): Promise<Session> {
    options.signal?.throwIfAborted?.();
    // Read again: the caller's copy may be old, and the checks must hold for what is used now.
    const ad = await readAdvertisement(given.path);
    if (ad.protocol !== kProtocolVersion) {
      throw new RelayError(
        "protocolMismatch",
        `${ad.path}: the shim speaks control protocol ${ad.protocol}, this client ${kProtocolVersion}`,
      );
    }
    const pid = pidState(ad.pid);
    if (pid === "gone") {
      throw new RelayError("disconnected", `${ad.path}: pid ${ad.pid} is gone`);
    }
    if (pid === "foreign") {
      throw new RelayError("untrusted", `${ad.path}: pid ${ad.pid} is not a process of this user`);
    }
    await checkEndpoint(ad.endpoint);
    const timeoutMs = options.timeoutMs ?? kDefaultTimeoutMs;
    const socket = await connectUnix(ad.endpoint, timeoutMs);
    const session = new Session(ad, socket, timeoutMs, options.signal);
    try {
      const result = await session.request(
        "kestal/hello",
        { client: options.clientName ?? "kestal-relay-client", nonce: ad.nonce, protocol: kProtocolVersion },
        ["wirePin"],
      );
      session.hello_ = parseHello(result);
    } catch (error) {
      await session.close();
      throw error;
    }
    return session;
  }

  private constructor(ad: Advertisement, socket: net.Socket, timeoutMs: number, signal: AbortSignal | undefined) {
    super();
    this.advertisement = ad;
    this.socket = socket;
    this.timeoutMs = timeoutMs;
    this.closedPromise = new Promise((resolve) => socket.once("close", () => resolve()));
    socket.on("data", (chunk: Buffer) => this.onData(chunk));
    socket.on("error", (error) => {
      this.closeError ??= new RelayError("disconnected", `the connection to the shim broke: ${error.message}`, {
        cause: error,
      });
    });
    socket.on("close", () => this.onClose());
    if (signal) {
      const abort = (): void => this.fail(new RelayError("aborted", "the session was aborted"));
      if (signal.aborted) {
        abort();
      } else {
        signal.addEventListener("abort", abort, { once: true });
        socket.once("close", () => signal.removeEventListener("abort", abort));
      }
    }
  }

  get hello(): HelloResult {
    return this.hello_ as HelloResult;
  }

  /** The fatal notification's params, once it has arrived. */
  get fatal(): FatalParams | undefined {
    return this.fatal_;
  }

  /** True once the connection is known closed (close, detach, end of stream, error). */
  get closed(): boolean {
    return this.closed_;
  }

  /** Any control method: the reply's result, or its error as a RelayError. */
  call(method: string, params?: unknown, options: CallOptions = {}): Promise<unknown> {
    return this.request(method, params, [], options);
  }

  async status(): Promise<Status> {
    const r = await this.request("kestal/status", undefined);
    const flags = ["apiSessionActive", "helloCompleted", "initialized"] as const;
    if (
      !isObject(r) ||
      flags.some((k) => typeof r[k] !== "boolean") ||
      !isSafeUnsigned(r["openCarriers"]) ||
      !isSafeUnsigned(r["protocol"])
    ) {
      throw badReply("kestal/status", r);
    }
    return {
      apiSessionActive: r["apiSessionActive"] as boolean,
      helloCompleted: r["helloCompleted"] as boolean,
      initialized: r["initialized"] as boolean,
      openCarriers: r["openCarriers"] as number,
      protocol: r["protocol"] as number,
    };
  }

  /**
   * The editor's initialize (its rootUri and workspaceFolders); the shim waits up to 10 s for it.
   * The answer is kept: the editor initializes once.
   */
  waitInitialized(): Promise<InitializeWitness> {
    if (!this.witness) {
      this.witness = this.request("kestal/waitInitialized", undefined).then((r) => {
        if (!isObject(r) || !("observedInitializeId" in r)) {
          throw badReply("kestal/waitInitialized", r);
        }
        const text = (v: unknown): string | null => (typeof v === "string" ? v : null);
        return {
          observedInitializeId: r["observedInitializeId"] as Json,
          rootUri: text(r["rootUri"]),
          serverInfoVersion: text(r["serverInfoVersion"]),
          workspaceFolders: (r["workspaceFolders"] ?? null) as Json | null,
        };
      });
      this.witness.catch(() => {
        this.witness = undefined;
      });
    }
    return this.witness;
  }

  async carrierDidOpenSynced(uri: string, languageId: string, version: number, text: string): Promise<void> {
    await this.expectOk("kestal/carrierDidOpenSynced", { languageId, text, uri, version });
  }

  async carrierDidChangeSynced(uri: string, version: number, text: string): Promise<void> {
    await this.expectOk("kestal/carrierDidChangeSynced", { text, uri, version });
  }

  async carrierDidClose(uri: string): Promise<void> {
    await this.expectOk("kestal/carrierDidClose", { uri });
  }

  /** tsgo's result for the request (null when its answer had none). */
  async featureRequest(method: FeatureMethod, params: unknown): Promise<unknown> {
    const r = await this.request("kestal/featureRequest", { method, params: params ?? null });
    if (!isObject(r) || !("result" in r)) {
      throw badReply("kestal/featureRequest", r);
    }
    return r["result"];
  }

  async initializeApiSession(): Promise<ApiSession> {
    const r = await this.request("kestal/initializeApiSession", undefined, ["wirePin"]);
    if (
      !isObject(r) ||
      typeof r["handleKind"] !== "string" ||
      typeof r["socketPath"] !== "string" ||
      !isUint64(r["wirePin"])
    ) {
      throw badReply("kestal/initializeApiSession", r);
    }
    return { handleKind: r["handleKind"], socketPath: r["socketPath"], wirePin: r["wirePin"] };
  }

  /**
   * Ends the session after the shim's reply; with closeCarriers false the carriers stay open in
   * tsgo (this session's handles of them are closed all the same).
   */
  async detach(options: { closeCarriers?: boolean } = {}): Promise<void> {
    try {
      await this.expectOk("kestal/detach", { closeCarriers: options.closeCarriers ?? true });
    } finally {
      await this.close();
    }
  }

  /** Closes the connection; the shim then closes this session's carriers. */
  async close(): Promise<void> {
    this.fail(undefined);
    await this.closedPromise;
  }

  async [Symbol.asyncDispose](): Promise<void> {
    await this.close();
  }

  /** Opens a carrier, placed by the placement rule unless spec.uri is given. */
  async openCarrier(spec: CarrierSpec): Promise<Carrier> {
    const version = spec.version ?? 1;
    if (spec.uri !== undefined) {
      this.claim(spec.uri);
      try {
        await this.carrierDidOpenSynced(spec.uri, spec.languageId ?? languageIdFor(spec.uri), version, spec.text);
      } catch (error) {
        this.carriers.delete(spec.uri);
        throw error;
      }
      return this.adopt(new Carrier(this, spec.uri, version, undefined));
    }
    const [placement, carrierPath] = await this.place(spec.standsFor);
    const uri = fileUri(carrierPath);
    if (uri === fileUri(placement.tsconfigPath)) {
      throw new RelayError("invalidArgument", `${carrierPath} is the placement's own tsconfig carrier`);
    }
    this.claim(uri);
    const folder = placement.folder;
    let use = this.folders.get(folder);
    if (!use) {
      const tsconfigUri = fileUri(placement.tsconfigPath);
      const fresh: FolderUse = { ready: Promise.resolve(), holders: 0, tsconfigUri, tsconfigOpen: true };
      fresh.ready = this.carrierDidOpenSynced(tsconfigUri, "json", kTsconfigVersion, placement.tsconfigText());
      this.folders.set(folder, fresh);
      use = fresh;
    }
    ++use.holders;
    try {
      await use.ready;
      await this.carrierDidOpenSynced(uri, spec.languageId ?? languageIdFor(carrierPath), version, spec.text);
    } catch (error) {
      this.carriers.delete(uri);
      await this.releaseFolder(folder, use).catch(() => undefined);
      throw error;
    }
    return this.adopt(new Carrier(this, uri, version, folder));
  }

  /** @internal The request behind every call. */
  request(method: string, params: unknown, exact: readonly string[] = [], options: CallOptions = {}): Promise<unknown> {
    if (this.closed_) {
      return Promise.reject(this.closedError(method));
    }
    const id = this.nextId++;
    const timeoutMs = options.timeoutMs ?? this.timeoutMs;
    const message: Record<string, unknown> = { id, jsonrpc: "2.0", method };
    if (params !== undefined) {
      message["params"] = params;
    }
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        // A late reply finds no pending call and is dropped.
        this.pending.delete(id);
        reject(new RelayError("timeout", `${method} got no reply within ${timeoutMs} ms`));
      }, timeoutMs);
      this.pending.set(id, { method, exact, resolve, reject, timer });
      this.socket.write(encodeFrame(stringify(message)));
    });
  }

  /** @internal Called by a carrier once the shim no longer has it open. */
  async forgetCarrier(carrier: Carrier): Promise<void> {
    if (this.carriers.get(carrier.uri) === carrier) {
      this.carriers.delete(carrier.uri);
    }
    if (carrier.placementFolder !== undefined) {
      await this.releaseFolder(carrier.placementFolder);
    }
  }

  private async expectOk(method: string, params: unknown): Promise<void> {
    const r = await this.request(method, params);
    if (!isOk(r)) {
      throw badReply(method, r);
    }
  }

  private claim(uri: string): void {
    if (this.carriers.has(uri)) {
      throw new RelayError("invalidArgument", `${uri} is already a carrier of this session`);
    }
    // Held while opening, so that a second open of the same uri fails at once.
    this.carriers.set(uri, null);
  }

  private adopt(carrier: Carrier): Carrier {
    this.carriers.set(carrier.uri, carrier);
    return carrier;
  }

  /** The placement and the carrier's path, for a workspace file or a fresh name. */
  private async place(standsFor: string | undefined): Promise<[Placement, string]> {
    const roots = workspaceRoots(await this.waitInitialized());
    if (roots.length === 0) {
      throw new RelayError("invalidArgument", "the editor's initialize names no workspace folder");
    }
    // Each connection's carriers get a folder of their own: the shim refuses a URI that another
    // live connection holds, so two companions in one workspace must never meet on one.
    const sessionId = this.hello.sessionId;
    if (standsFor === undefined) {
      const placement = new Placement(roots[0] as string, sessionId);
      return [placement, `${placement.folder}/carrier-${process.pid}-${++unnamedCarriers}.ts`];
    }
    // The deepest workspace folder holding the file; links in either are resolved.
    const file = weaklyCanonical(standsFor);
    let best: [Placement, string] | undefined;
    for (const root of roots) {
      const placement = new Placement(weaklyCanonical(root), sessionId);
      const carrierPath = placement.carrierPathFor(file);
      if (carrierPath !== undefined && (!best || placement.root.length >= best[0].root.length)) {
        best = [placement, carrierPath];
      }
    }
    if (!best) {
      throw new RelayError("invalidArgument", `${standsFor} is not inside a workspace folder of this editor session`);
    }
    return best;
  }

  /**
   * Drops one carrier's hold on its folder; the last one closes the folder's tsconfig carrier.
   * `use` is the hold taken, which a failed open names: by then another open may have replaced
   * the folder's entry.
   */
  private async releaseFolder(folder: string, use = this.folders.get(folder)): Promise<void> {
    if (!use || --use.holders > 0) {
      return;
    }
    if (this.folders.get(folder) === use) {
      this.folders.delete(folder);
    }
    if (use.tsconfigOpen && !this.closed_) {
      use.tsconfigOpen = false;
      await use.ready.then(
        () => this.carrierDidClose(use.tsconfigUri),
        () => undefined, // never opened
      );
    }
  }

  private onData(chunk: Buffer): void {
    this.reader.push(chunk);
    for (;;) {
      let body: Buffer | undefined;
      try {
        body = this.reader.next();
      } catch (error) {
        const why = error instanceof FrameError ? error.message : String(error);
        this.fail(new RelayError("badReply", `unreadable frame from the shim: ${why}`));
        return;
      }
      if (body === undefined) {
        return;
      }
      this.onMessage(body.toString("utf8"));
      if (this.closed_) {
        return;
      }
    }
  }

  private onMessage(text: string): void {
    let message: unknown;
    try {
      message = JSON.parse(text);
    } catch {
      this.fail(new RelayError("badReply", "a frame from the shim that is not JSON"));
      return;
    }
    if (!isObject(message)) {
      return;
    }
    if (typeof message["method"] === "string" && !("id" in message)) {
      this.onNotification({ method: message["method"], params: message["params"] ?? null });
      return;
    }
    const id = message["id"];
    const pending = typeof id === "number" ? this.pending.get(id) : undefined;
    if (!pending) {
      return; // a reply to a call that timed out
    }
    this.pending.delete(id as number);
    clearTimeout(pending.timer);
    const error = message["error"];
    if (error !== undefined) {
      const code = isObject(error) && Number.isInteger(error["code"]) ? (error["code"] as number) : 0;
      const text = isObject(error) && typeof error["message"] === "string" ? error["message"] : stringify(error);
      pending.reject(RelayError.fromServer(code, text));
      return;
    }
    let result = message["result"] ?? null;
    if (pending.exact.length > 0) {
      try {
        result = (parseWithExactIntegers(text, pending.exact) as Record<string, unknown>)["result"] ?? null;
      } catch {
        pending.reject(badReply(pending.method, result));
        return;
      }
    }
    pending.resolve(result);
  }

  private onNotification(n: Notification): void {
    let carrierClosed: CarrierClosedEvent | undefined;
    if (n.method === kFatalMethod) {
      const p = isObject(n.params) ? n.params : {};
      this.fatal_ = { reason: String(p["reason"] ?? ""), detail: String(p["detail"] ?? "") };
    } else if (n.method === kCarrierClosedMethod && isObject(n.params) && typeof n.params["uri"] === "string") {
      const uri = n.params["uri"];
      const reason = String(n.params["reason"] ?? "");
      const carrier = this.carriers.get(uri) ?? undefined;
      carrier?.markClosedByShim(reason);
      for (const use of this.folders.values()) {
        if (use.tsconfigUri === uri) {
          use.tsconfigOpen = false;
        }
      }
      carrierClosed = { uri, reason, carrier };
    }
    this.emit("notification", n);
    if (this.fatal_ && n.method === kFatalMethod) {
      this.emit("fatal", this.fatal_);
    }
    if (carrierClosed) {
      this.emit("carrierClosed", carrierClosed);
    }
  }

  /** Ends the connection from this side: `error` says why (none: the caller closed it). */
  private fail(error: RelayError | undefined): void {
    if (!this.closed_) {
      this.closed_ = true;
      this.closedHere = error === undefined;
      this.closeError = error ?? new RelayError("disconnected", "the session was closed");
    }
    this.socket.destroy();
  }

  private onClose(): void {
    if (!this.closed_) {
      this.closed_ = true;
      const why = this.fatal_ ? ` after kestal/fatal (${this.fatal_.reason}: ${this.fatal_.detail})` : "";
      this.closeError ??= new RelayError("disconnected", `the shim closed the connection${why}`);
    }
    for (const [, pending] of this.pending) {
      clearTimeout(pending.timer);
      pending.reject(this.closedError(pending.method));
    }
    this.pending.clear();
    for (const carrier of this.carriers.values()) {
      carrier?.markSessionClosed();
    }
    this.carriers.clear();
    this.folders.clear();
    this.emit("close", this.closedHere ? undefined : this.closeError);
  }

  private closedError(method: string): RelayError {
    const e = this.closeError ?? new RelayError("disconnected", "the session was closed");
    return new RelayError(e.code, `${method}: ${e.message}`, { cause: e.cause });
  }
}

function parseHello(r: unknown): HelloResult {
  if (
    !isObject(r) ||
    !Array.isArray(r["capabilities"]) ||
    !isSafeUnsigned(r["editorSessionGeneration"]) ||
    !isSafeUnsigned(r["protocol"]) ||
    typeof r["sessionId"] !== "string" ||
    !isUint64(r["wirePin"])
  ) {
    throw badReply("kestal/hello", r);
  }
  return {
    capabilities: r["capabilities"].filter((c): c is string => typeof c === "string"),
    editorSessionGeneration: r["editorSessionGeneration"],
    protocol: r["protocol"],
    sessionId: r["sessionId"],
    wirePin: r["wirePin"],
  };
}
