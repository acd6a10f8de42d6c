// The checks made before a record or its socket is believed. Node cannot read a Unix socket's
// peer credentials (SO_PEERCRED), so instead of asking the kernel who answers, these checks make
// sure that nobody but this user (and root) can have put the socket where the record says:
//
// - the advertisement is opened without following a link and is a regular file of this user
//   with mode 0600 (the nonce stays private);
// - the socket is a socket of this user that no one else may use, directly inside a kr-ctl-…
//   folder of this user with mode 0700, and every folder above it (links resolved, each link
//   owned by root or this user) belongs to root or this user and is not writable by others
//   unless sticky: no other user can rename or replace anything on the way;
// - the advertised pid names a live process (not a zombie) of this user.
//
// What this cannot tell, unlike a peer-credential check: that the process answering on the
// socket is the advertised pid. Any process of the same user could have bound it; the threat
// model trusts those anyway.
import * as fs from "node:fs";
import * as path from "node:path";

import { errnoOf, osError, RelayError } from "./errors";

/** An advertisement is a few hundred bytes; anything far larger is not one. */
export const kMaxAdvertisementBytes = 64 * 1024;
export const kPrivateDirPrefix = "kr-ctl-";
const kMaxLinks = 40;

export function currentUid(): number {
  return process.geteuid?.() ?? -1;
}

function octal(mode: number): string {
  return "0" + (mode & 0o7777).toString(8).padStart(3, "0");
}

function untrusted(message: string): RelayError {
  return new RelayError("untrusted", message);
}

/**
 * Reads a file the way an advertisement must be read: no link followed, no blocking on a
 * planted FIFO, and the open descriptor (not the path) checked.
 */
export async function readTrustedFile(file: string): Promise<string> {
  const flags = fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW | fs.constants.O_NONBLOCK;
  let handle: fs.promises.FileHandle;
  try {
    handle = await fs.promises.open(file, flags);
  } catch (error) {
    if (errnoOf(error) === "ELOOP") {
      throw untrusted(`${file}: is a symbolic link`);
    }
    throw osError(file, error);
  }
  try {
    const st = await handle.stat();
    if (!st.isFile()) {
      throw untrusted(`${file}: not a regular file`);
    }
    if (st.uid !== currentUid()) {
      throw untrusted(`${file}: owned by uid ${st.uid}`);
    }
    if ((st.mode & 0o7777) !== 0o600) {
      throw untrusted(`${file}: mode ${octal(st.mode)}, not 0600`);
    }
    if (st.size > kMaxAdvertisementBytes) {
      throw untrusted(`${file}: too large for an advertisement`);
    }
    const buffer = Buffer.alloc(kMaxAdvertisementBytes + 1);
    let length = 0;
    for (;;) {
      const { bytesRead } = await handle.read(buffer, length, buffer.length - length, null);
      if (bytesRead === 0) {
        break;
      }
      length += bytesRead;
      if (length > kMaxAdvertisementBytes) {
        throw untrusted(`${file}: too large for an advertisement`);
      }
    }
    return buffer.subarray(0, length).toString("utf8");
  } finally {
    await handle.close();
  }
}

/**
 * A folder that no other user can change: owned by root or this user, and not writable by
 * group or others unless sticky (then nobody can rename another user's entries in it).
 */
function checkFolderStat(folder: string, st: fs.Stats): void {
  const uid = currentUid();
  if (st.uid !== 0 && st.uid !== uid) {
    throw untrusted(`${folder}: owned by uid ${st.uid}, neither root nor this user`);
  }
  if ((st.mode & 0o022) !== 0 && (st.mode & 0o1000) === 0) {
    throw untrusted(`${folder}: writable by others (mode ${octal(st.mode)}) and not sticky`);
  }
}

/**
 * Walks `folder` from the root, one component at a time without following links: each folder
 * on the way must be safe, and a link is followed only when it belongs to root or this user
 * (its folder, already found safe, keeps others from replacing it).
 */
export async function checkFolderPath(folder: string): Promise<void> {
  if (!path.isAbsolute(folder)) {
    throw untrusted(`${folder}: not an absolute path`);
  }
  let pending = folder.split("/").filter((c) => c !== "" && c !== ".");
  let at = "/";
  let links = 0;
  await checkOne(at);
  while (pending.length > 0) {
    const name = pending.shift() as string;
    if (name === "..") {
      at = path.dirname(at);
      continue;
    }
    const next = path.join(at, name);
    let st: fs.Stats;
    try {
      st = await fs.promises.lstat(next);
    } catch (error) {
      throw osError(next, error);
    }
    if (st.isSymbolicLink()) {
      if (st.uid !== 0 && st.uid !== currentUid()) {
        throw untrusted(`${next}: a link owned by uid ${st.uid}`);
      }
      if (++links > kMaxLinks) {
        throw untrusted(`${folder}: too many links`);
      }
      const target = await fs.promises.readlink(next);
      const parts = target.split("/").filter((c) => c !== "" && c !== ".");
      pending = [...parts, ...pending];
      if (path.isAbsolute(target)) {
        at = "/";
      }
      continue;
    }
    if (!st.isDirectory()) {
      throw untrusted(`${next}: not a folder`);
    }
    checkFolderStat(next, st);
    at = next;
  }

  async function checkOne(p: string): Promise<void> {
    try {
      checkFolderStat(p, await fs.promises.lstat(p));
    } catch (error) {
      throw error instanceof RelayError ? error : osError(p, error);
    }
  }
}

/** The socket a record names, and the folders that hold it. */
export async function checkEndpoint(endpoint: string): Promise<void> {
  if (!path.isAbsolute(endpoint)) {
    throw untrusted(`${endpoint}: the endpoint is not an absolute path`);
  }
  const folder = path.dirname(endpoint);
  if (!path.basename(folder).startsWith(kPrivateDirPrefix)) {
    throw untrusted(`${endpoint}: not inside a private ${kPrivateDirPrefix}… folder`);
  }
  const uid = currentUid();
  await checkFolderPath(path.dirname(folder));
  let st: fs.Stats;
  try {
    st = await fs.promises.lstat(folder);
  } catch (error) {
    throw osError(folder, error);
  }
  if (!st.isDirectory()) {
    throw untrusted(`${folder}: not a folder`);
  }
  if (st.uid !== uid) {
    throw untrusted(`${folder}: owned by uid ${st.uid}, not this user`);
  }
  if ((st.mode & 0o7777) !== 0o700) {
    throw untrusted(`${folder}: mode ${octal(st.mode)}, not 0700`);
  }
  try {
    st = await fs.promises.lstat(endpoint);
  } catch (error) {
    throw osError(endpoint, error);
  }
  if (!st.isSocket()) {
    throw untrusted(`${endpoint}: not a socket`);
  }
  if (st.uid !== uid) {
    throw untrusted(`${endpoint}: owned by uid ${st.uid}, not this user`);
  }
  if ((st.mode & 0o077) !== 0) {
    throw untrusted(`${endpoint}: mode ${octal(st.mode)}, open to others`);
  }
}

export type PidState = "live" | "gone" | "foreign";

/**
 * Whether the advertised pid is a live process of this user. A zombie counts as gone: it serves
 * nothing and only waits for its parent to reap it.
 */
export function pidState(pid: number): PidState {
  try {
    process.kill(pid, 0);
  } catch (error) {
    return errnoOf(error) === "EPERM" ? "foreign" : "gone";
  }
  // kill() succeeds for any process when running as root, so the owner is read from /proc.
  let st: fs.Stats;
  try {
    st = fs.statSync(`/proc/${pid}`);
  } catch {
    return "gone";
  }
  if (st.uid !== currentUid()) {
    return "foreign";
  }
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "latin1");
    const close = stat.lastIndexOf(")");
    if (close >= 0 && stat[close + 2] === "Z") {
      return "gone";
    }
  } catch {
    return "gone";
  }
  return "live";
}
