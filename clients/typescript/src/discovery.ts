// Finding running shims. Each writes an advertisement into the control folder; scan() reads and
// classifies every one there without trusting any of it, and select() picks one live shim by
// pid, session key or workspace. findShim() does both and names the folder it searched when it
// finds nothing.
import * as fs from "node:fs";
import * as net from "node:net";
import * as path from "node:path";

import { type Advertisement, isAdvertisementName, readAdvertisement } from "./advertisement";
import { errnoOf, osError, RelayError } from "./errors";
import { normalPath } from "./placement";
import { Session, workspaceRoots } from "./session";
import { checkEndpoint, pidState } from "./trust";


export type Liveness =
  | "live" // pid alive and this user's, socket in its private folder and accepting
  | "pidGone" // the advertised pid does not exist (a shim killed without cleaning up)
  | "refused" // the pid lives but the socket refuses or is missing
  | "untrusted" // the file, the socket's place or the process failed a check
  | "malformed"; // not a readable advertisement of this version

export interface Found {
  path: string;
  state: Liveness;
  /** Why it is not live; empty when live. */
  reason: string;
  advertisement: Advertisement | undefined;
}

export interface Selector {
  pid?: number;
  sessionKey?: string;
  /**
   * A folder, matched against the editor's rootUri and workspaceFolders (the folder itself or
   * one inside them). Needs a hello with each candidate: a connection per shim.
   */
  workspace?: string;
}

export interface SelectOptions {
  /** Per shim asked for its workspace. */
  timeoutMs?: number;
}

export interface FindOptions extends Selector, SelectOptions {
  /** Overrides the control folder rule. */
  controlDir?: string;
}

/** Probing a socket that accepts takes no time; the bound only matters for a full backlog. */
const kProbeTimeoutMs = 1000;

/**
 * The control folder: `explicitDir` if given, else $KESTAL_RELAY_CONTROL_DIR, else
 * $XDG_RUNTIME_DIR/kestal-relay, else $HOME/.cache/kestal-relay (set and non-empty each).
 */
export function controlFolder(explicitDir?: string, env: NodeJS.ProcessEnv = process.env): string {
  if (explicitDir) {
    return explicitDir;
  }
  if (env["KESTAL_RELAY_CONTROL_DIR"]) {
    return env["KESTAL_RELAY_CONTROL_DIR"];
  }
  if (env["XDG_RUNTIME_DIR"]) {
    return path.join(env["XDG_RUNTIME_DIR"], "kestal-relay");
  }
  if (env["HOME"]) {
    return path.join(env["HOME"], ".cache", "kestal-relay");
  }
  throw new RelayError(
    "invalidArgument",
    "no control folder: give one, or set KESTAL_RELAY_CONTROL_DIR, XDG_RUNTIME_DIR or HOME",
  );
}

function probe(endpoint: string): Promise<string | undefined> {
  return new Promise((resolve) => {
    const socket = net.createConnection({ path: endpoint });
    const timer = setTimeout(() => {
      socket.destroy();
      resolve(`connect ${endpoint}: no answer within ${kProbeTimeoutMs} ms`);
    }, kProbeTimeoutMs);
    socket.once("connect", () => {
      clearTimeout(timer);
      socket.destroy();
      resolve(undefined);
    });
    socket.once("error", (error) => {
      clearTimeout(timer);
      socket.destroy();
      resolve(`connect ${endpoint}: ${error.message}`);
    });
  });
}

async function classify(file: string): Promise<Found> {
  let ad: Advertisement;
  try {
    ad = await readAdvertisement(file);
  } catch (error) {
    const e = error instanceof RelayError ? error : osError(file, error);
    return { path: file, state: e.code === "untrusted" ? "untrusted" : "malformed", reason: e.message, advertisement: undefined };
  }
  const found = (state: Liveness, reason: string): Found => ({ path: file, state, reason, advertisement: ad });
  const pid = pidState(ad.pid);
  if (pid === "foreign") {
    return found("untrusted", `pid ${ad.pid} is not a process of this user`);
  }
  if (pid === "gone") {
    return found("pidGone", `pid ${ad.pid} is gone`);
  }
  try {
    await checkEndpoint(ad.endpoint);
  } catch (error) {
    const e = error instanceof RelayError ? error : osError(ad.endpoint, error);
    // A socket that is no longer there is a shim on its way out, not a forgery.
    return found(e.code === "untrusted" ? "untrusted" : "refused", e.message);
  }
  const refused = await probe(ad.endpoint);
  return refused === undefined ? found("live", "") : found("refused", refused);
}

/**
 * Every kestal-relay-shim-*.json in `controlDir`, classified, sorted by path. A missing folder
 * gives an empty list.
 */
export async function scan(controlDir: string): Promise<Found[]> {
  let names: string[];
  try {
    names = await fs.promises.readdir(controlDir);
  } catch (error) {
    if (errnoOf(error) === "ENOENT") {
      return [];
    }
    throw osError(controlDir, error);
  }
  const files = names
    .filter(isAdvertisementName)
    .sort()
    .map((name) => path.join(controlDir, name));
  return Promise.all(files.map(classify));
}

export function liveShims(found: readonly Found[]): Advertisement[] {
  return found.filter((f) => f.state === "live" && f.advertisement).map((f) => f.advertisement as Advertisement);
}

/** One line naming a shim: `pid 123, session "k", started 2026-12-15T11:20:03.000000Z, <path>`. */
export function describe(ad: Advertisement): string {
  const micros = ad.editorSessionGeneration % 1_000_000;
  const started = new Date(Math.floor(ad.editorSessionGeneration / 1000))
    .toISOString()
    .replace(/\.\d{3}Z$/, `.${String(micros).padStart(6, "0")}Z`);
  return `pid ${ad.pid}, session ${JSON.stringify(ad.sessionKey)}, started ${started}, ${ad.path}`;
}

function weaklyReal(p: string): string {
  try {
    return fs.realpathSync.native(p);
  } catch {
    return normalPath(p);
  }
}

/** How deep the best of these roots holds `folder`: the root's length, or -1. */
function matchDepth(roots: readonly string[], folder: string): number {
  let best = -1;
  for (const given of roots) {
    const root = weaklyReal(given);
    const inside = folder === root || folder.startsWith(root === "/" ? "/" : root + "/");
    if (inside) {
      best = Math.max(best, root.length);
    }
  }
  return best;
}

async function workspaceDepth(ad: Advertisement, folder: string, options: SelectOptions): Promise<number> {
  let session: Session;
  try {
    session = await Session.open(ad, {
      clientName: "kestal-relay-client select",
      ...(options.timeoutMs === undefined ? {} : { timeoutMs: options.timeoutMs }),
    });
  } catch {
    return -1;
  }
  try {
    // No editor initialize yet: no workspace to match.
    if (!(await session.status()).initialized) {
      return -1;
    }
    return matchDepth(workspaceRoots(await session.waitInitialized()), folder);
  } catch {
    return -1;
  } finally {
    await session.close();
  }
}

function listOf(ads: readonly Advertisement[]): string {
  return ads.map((ad) => " " + describe(ad)).join(";");
}

/**
 * Exactly one live shim matching every given criterion (none given: the only live one); a
 * "noShim" or "ambiguousShim" RelayError listing the candidates otherwise.
 */
export async function select(
  live: readonly Advertisement[],
  selector: Selector = {},
  options: SelectOptions = {},
): Promise<Advertisement> {
  let matches = live.filter(
    (ad) =>
      (selector.pid === undefined || ad.pid === selector.pid) &&
      (selector.sessionKey === undefined || ad.sessionKey === selector.sessionKey),
  );
  if (selector.workspace !== undefined && matches.length > 0) {
    const folder = weaklyReal(selector.workspace);
    const depths = await Promise.all(matches.map((ad) => workspaceDepth(ad, folder, options)));
    const deepest = Math.max(-1, ...depths);
    matches = deepest < 0 ? [] : matches.filter((_, i) => depths[i] === deepest);
  }
  if (matches.length === 1) {
    return matches[0] as Advertisement;
  }
  if (matches.length === 0) {
    if (live.length === 0) {
      throw new RelayError("noShim", "no live shim");
    }
    throw new RelayError("noShim", `no live shim matches; live shims:${listOf(live)}`);
  }
  throw new RelayError(
    "ambiguousShim",
    `${matches.length} live shims match; choose one by pid, session key or workspace:${listOf(matches)}`,
  );
}

/** The control folder, scanned, and one live shim selected from it. */
export async function findShim(options: FindOptions = {}): Promise<Advertisement> {
  const folder = controlFolder(options.controlDir);
  const found = await scan(folder);
  try {
    return await select(liveShims(found), options, options);
  } catch (error) {
    if (error instanceof RelayError && error.code === "noShim") {
      const missing = fs.existsSync(folder) ? "" : " (the folder does not exist)";
      const rest = error.message.replace(/^no live shim/, "");
      throw new RelayError("noShim", `no live shim in ${folder}${missing}${rest}`);
    }
    throw error;
  }
}
