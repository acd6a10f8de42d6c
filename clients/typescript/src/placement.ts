// Where carriers go, by the rule that keeps them out of the editor's project: each connection's
// carriers live in a folder of their own, ".kestal-carriers/<session id>" at the workspace root
// (the shim keeps a carrier one connection's, so two companions must never share a URI), whose
// tsconfig.json is opened first as a carrier of its own (nothing is written to disk). A carrier
// standing for a workspace file sits at the same relative place in that folder; the folder's
// tsconfig merges both roots, so its relative imports resolve as they would in the file itself.
//
// Carrier URIs are built so that the shim never refuses their form: an absolute, normalised path
// (no ".", "..", or empty segment, no trailing slash), naming a file, every byte other than
// unreserved characters and "/" percent-encoded (so no "?" or "#" starts a query or fragment).
// The same path always gives the same spelling, which the shim needs for changes and closes.
import * as fs from "node:fs";
import * as path from "node:path";

import { RelayError } from "./errors";

export const kCarrierFolderName = ".kestal-carriers";
const kTsconfigName = "tsconfig.json";

function invalid(message: string): RelayError {
  return new RelayError("invalidArgument", message);
}

/**
 * An absolute path without ".", ".." or empty segments or a trailing slash; relative paths are
 * taken from the current folder.
 */
export function normalPath(p: string): string {
  const out = path.posix.resolve(p);
  return out.length > 1 && out.endsWith("/") ? out.slice(0, -1) : out;
}

function isUnreserved(byte: number): boolean {
  return (
    (byte >= 0x61 && byte <= 0x7a) || // a-z
    (byte >= 0x41 && byte <= 0x5a) || // A-Z
    (byte >= 0x30 && byte <= 0x39) || // 0-9
    byte === 0x2d || // -
    byte === 0x2e || // .
    byte === 0x5f || // _
    byte === 0x7e // ~
  );
}

/**
 * "file://" and the normalised path, percent-encoded where a URI needs it. Refuses a path that
 * names no file (the root).
 */
export function fileUri(filePath: string): string {
  const p = normalPath(filePath);
  if (p === "/") {
    throw invalid(`${JSON.stringify(filePath)} names no file`);
  }
  let out = "file://";
  for (const byte of Buffer.from(p, "utf8")) {
    out += isUnreserved(byte) || byte === 0x2f ? String.fromCharCode(byte) : "%" + byte.toString(16).toUpperCase().padStart(2, "0");
  }
  return out;
}

/**
 * The local path of a file URI ("file:///a", "file://localhost/a"), escapes decoded; undefined for
 * another scheme or a remote authority. Escapes that do not decode to UTF-8 stay as written.
 */
export function pathOfFileUri(uri: string): string | undefined {
  const m = /^file:\/\/([^/]*)(\/.*)?$/i.exec(uri);
  if (!m || (m[1] !== "" && m[1]?.toLowerCase() !== "localhost")) {
    return undefined;
  }
  return percentDecode(m[2] ?? "/");
}

function percentDecode(text: string): string {
  if (!text.includes("%")) {
    return text;
  }
  const bytes: number[] = [];
  const raw = Buffer.from(text, "utf8");
  for (let i = 0; i < raw.length; ++i) {
    const hex = raw.subarray(i + 1, i + 3).toString("latin1");
    if (raw[i] === 0x25 && /^[0-9A-Fa-f]{2}$/.test(hex)) {
      bytes.push(parseInt(hex, 16));
      i += 2;
    } else {
      bytes.push(raw[i] as number);
    }
  }
  try {
    return new TextDecoder("utf-8", { fatal: true }).decode(Uint8Array.from(bytes));
  } catch {
    return text;
  }
}

/** The real path of `p`, resolving links in the part that exists and keeping the rest as given. */
export function weaklyCanonical(p: string): string {
  const abs = normalPath(p);
  try {
    return fs.realpathSync.native(abs);
  } catch {
    const parent = path.posix.dirname(abs);
    return parent === abs ? abs : path.posix.join(weaklyCanonical(parent), path.posix.basename(abs));
  }
}

const kLanguageIds: ReadonlyArray<readonly [string, string]> = [
  [".tsx", "typescriptreact"],
  [".jsx", "javascriptreact"],
  [".ts", "typescript"],
  [".mts", "typescript"],
  [".cts", "typescript"],
  [".js", "javascript"],
  [".mjs", "javascript"],
  [".cjs", "javascript"],
  [".json", "json"],
];

/** The languageId for a file name, by extension; "typescript" when unknown. */
export function languageIdFor(filePath: string): string {
  for (const [suffix, id] of kLanguageIds) {
    if (filePath.endsWith(suffix)) {
      return id;
    }
  }
  return "typescript";
}

/**
 * Whether a session id can name the carriers' folder: one path segment, not "." or "..", so that
 * the folder sits exactly two levels below the root, where its tsconfig's "../.." points.
 */
export function isFolderName(sessionId: string): boolean {
  return sessionId !== "" && sessionId !== "." && sessionId !== ".." && !sessionId.includes("/") && !sessionId.includes("\0");
}

/**
 * The placement rule for the carriers of one connection in one workspace root. Pure, apart from
 * looking whether the root has a tsconfig.json.
 */
export class Placement {
  readonly root: string;
  readonly sessionId: string;

  /** `sessionId`: the sessionId of the connection's hello result. */
  constructor(workspaceRoot: string, sessionId: string) {
    if (!isFolderName(sessionId)) {
      throw new RelayError("badReply", `the shim's sessionId ${JSON.stringify(sessionId)} cannot name a carrier folder`);
    }
    this.root = normalPath(workspaceRoot);
    this.sessionId = sessionId;
  }

  /** <root>/.kestal-carriers/<session id> */
  get folder(): string {
    return path.posix.join(this.root, kCarrierFolderName, this.sessionId);
  }

  get tsconfigPath(): string {
    return path.posix.join(this.folder, kTsconfigName);
  }

  /** Members in name order, compact, as the other clients write it. */
  tsconfigText(): string {
    let workspaceHasConfig = false;
    try {
      workspaceHasConfig = fs.statSync(path.posix.join(this.root, kTsconfigName)).isFile();
    } catch {
      workspaceHasConfig = false;
    }
    // The folder is two levels below the root.
    const config: Record<string, unknown> = { compilerOptions: { rootDirs: ["../..", "."] } };
    if (workspaceHasConfig) {
      config["extends"] = `../../${kTsconfigName}`;
    }
    config["include"] = ["**/*"];
    return JSON.stringify(config);
  }

  /** The carrier path for a workspace file inside the root; undefined for one outside it. */
  carrierPathFor(workspaceFile: string): string | undefined {
    const file = normalPath(workspaceFile);
    const prefix = this.root === "/" ? "/" : this.root + "/";
    if (!file.startsWith(prefix) || file.length === prefix.length) {
      return undefined;
    }
    return path.posix.join(this.folder, file.slice(prefix.length));
  }
}
