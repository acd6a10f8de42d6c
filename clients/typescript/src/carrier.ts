// A hidden document of one session. It knows when it is closed: by close(), by the shim (the
// editor opened the same document, "kestal/carrierClosed") or with its session. A closed carrier
// refuses every operation with a RelayError at once, without sending anything.
import { RelayError } from "./errors";
import type { CompletionItem, CompletionList, Definition, FullDocumentDiagnosticReport, Hover, Location } from "./lsp";
import type { FeatureMethod, Session } from "./session";

export interface CarrierSpec {
  /** The whole text. */
  text: string;
  /**
   * The workspace file this carrier stands in for (absolute, or relative to the current folder);
   * it need not exist. Absent: a fresh name in the first workspace folder.
   */
  standsFor?: string;
  /**
   * Overrides the placement: the carrier gets exactly this URI and no tsconfig carrier is opened.
   */
  uri?: string;
  /**
   * Absent: from the file name (typescript, typescriptreact, javascript, javascriptreact, json).
   */
  languageId?: string;
  /** The first version (1 by default); each change adds one. */
  version?: number;
}

/**
 * Why a carrier is closed: "closed" (by this side), "editorOpened" (the shim closed it because the
 * editor opened that document; other reasons the shim may give come through as they are),
 * "sessionClosed" (its session ended).
 */
export type CloseReason = "closed" | "editorOpened" | "sessionClosed" | (string & {});

export class Carrier {
  readonly uri: string;
  /** @internal */
  readonly placementFolder: string | undefined;
  private readonly session: Session;
  private version_: number;
  private nextVersion: number;
  private closeReason_: CloseReason | undefined;
  private closing: Promise<void> | undefined;

  /** @internal Made by Session.openCarrier. */
  constructor(session: Session, uri: string, version: number, placementFolder: string | undefined) {
    this.session = session;
    this.uri = uri;
    this.version_ = version;
    this.nextVersion = version + 1;
    this.placementFolder = placementFolder;
  }

  /** The version of the text tsgo has now. */
  get version(): number {
    return this.version_;
  }

  get isClosed(): boolean {
    return this.closeReason_ !== undefined;
  }

  get closeReason(): CloseReason | undefined {
    return this.closeReason_;
  }

  /** Replaces the whole text (the version goes up by one) and waits until tsgo has it. */
  async change(text: string): Promise<void> {
    this.ensureOpen();
    const version = this.nextVersion++;
    await this.session.carrierDidChangeSynced(this.uri, version, text);
    this.version_ = Math.max(this.version_, version);
  }

  /**
   * A feature request about this carrier: "textDocument" is filled in, `params` adds the rest
   * (for example {position: {line, character}}).
   */
  async request(method: FeatureMethod, params: Record<string, unknown> = {}): Promise<unknown> {
    this.ensureOpen();
    return this.session.featureRequest(method, { ...params, textDocument: { uri: this.uri } });
  }

  hover(line: number, character: number): Promise<Hover | null> {
    return this.request("textDocument/hover", { position: { line, character } }) as Promise<Hover | null>;
  }

  completion(line: number, character: number): Promise<CompletionList | CompletionItem[] | null> {
    return this.request("textDocument/completion", { position: { line, character } }) as Promise<
      CompletionList | CompletionItem[] | null
    >;
  }

  definition(line: number, character: number): Promise<Definition> {
    return this.request("textDocument/definition", { position: { line, character } }) as Promise<Definition>;
  }

  references(line: number, character: number, includeDeclaration = true): Promise<Location[] | null> {
    return this.request("textDocument/references", {
      position: { line, character },
      context: { includeDeclaration },
    }) as Promise<Location[] | null>;
  }

  /** tsgo's pulled diagnostics of the carrier's current text. */
  diagnostics(): Promise<FullDocumentDiagnosticReport> {
    return this.request("textDocument/diagnostic") as Promise<FullDocumentDiagnosticReport>;
  }

  /**
   * Closes the document (and the placement folder's tsconfig carrier with its last carrier).
   * Closing a closed carrier does nothing.
   */
  close(): Promise<void> {
    if (this.closing) {
      return this.closing;
    }
    if (this.closeReason_ !== undefined) {
      return Promise.resolve();
    }
    this.closing = this.closeNow();
    return this.closing;
  }

  async [Symbol.asyncDispose](): Promise<void> {
    await this.close();
  }

  /** @internal "kestal/carrierClosed" named this carrier. */
  markClosedByShim(reason: string): void {
    if (this.closeReason_ !== undefined && this.closeReason_ !== "closed") {
      return;
    }
    const wasOpen = this.closeReason_ === undefined;
    this.closeReason_ = reason;
    if (wasOpen) {
      void this.session.forgetCarrier(this).catch(() => undefined);
    }
  }

  /** @internal The session ended; the shim closed its carriers with it. */
  markSessionClosed(): void {
    this.closeReason_ ??= "sessionClosed";
  }

  private async closeNow(): Promise<void> {
    this.closeReason_ = "closed";
    let failure: unknown;
    try {
      await this.session.carrierDidClose(this.uri);
    } catch (error) {
      // The shim closed it meanwhile (its notification came before this request's reply), or
      // the session ended, which closes every carrier: either way it is closed.
      const byShim = this.closeReason_ !== "closed";
      const gone = error instanceof RelayError && error.code === "disconnected";
      failure = byShim || gone ? undefined : error;
    }
    // Released whatever the reply, as the shim forgets a carrier it could not close at the end of
    // the connection anyway.
    await this.session.forgetCarrier(this);
    if (failure !== undefined) {
      throw failure;
    }
  }

  private ensureOpen(): void {
    const reason = this.closeReason_;
    if (reason === undefined) {
      return;
    }
    if (reason === "sessionClosed") {
      throw new RelayError("disconnected", `carrier ${this.uri}: its session is closed`);
    }
    if (reason === "closed") {
      throw new RelayError("carrierClosed", `carrier ${this.uri} is closed`);
    }
    const why = reason === "editorOpened" ? "the editor opened that document" : reason;
    throw new RelayError("carrierClosed", `carrier ${this.uri} was closed by the shim: ${why}`);
  }
}
