// Discovery and the trust checks, on records and sockets made on the spot.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import * as fs from "node:fs";
import * as net from "node:net";
import * as path from "node:path";
import { describe, it } from "node:test";

import { controlFolder, findShim, readAdvertisement, RelayError, scan, select } from "../src/index";
import { checkEndpoint, pidState } from "../src/trust";
import { tempDir } from "./support/editor";
import { FakeShim, shimLike } from "./support/fake-shim";

const kRoot = process.geteuid?.() === 0;

async function rejection(promise: Promise<unknown>): Promise<RelayError> {
  try {
    await promise;
  } catch (error) {
    assert.ok(error instanceof RelayError, `not a RelayError: ${String(error)}`);
    return error;
  }
  assert.fail("resolved where a rejection was expected");
}

function deadPid(): number {
  const child = spawnSync("/bin/sh", ["-c", "echo $$"], { encoding: "utf8" });
  return Number(child.stdout.trim());
}

function listen(socketPath: string): Promise<net.Server> {
  return new Promise((resolve) => {
    const server = net.createServer(() => undefined);
    server.listen(socketPath, () => resolve(server));
  });
}

describe("control folder", () => {
  it("comes from the argument, the variable, the runtime folder, then home", () => {
    const table: Array<[string | undefined, NodeJS.ProcessEnv, string]> = [
      ["/given", { KESTAL_RELAY_CONTROL_DIR: "/env", XDG_RUNTIME_DIR: "/run/u", HOME: "/h" }, "/given"],
      [undefined, { KESTAL_RELAY_CONTROL_DIR: "/env", XDG_RUNTIME_DIR: "/run/u", HOME: "/h" }, "/env"],
      [undefined, { KESTAL_RELAY_CONTROL_DIR: "", XDG_RUNTIME_DIR: "/run/u", HOME: "/h" }, "/run/u/kestal-relay"],
      [undefined, { XDG_RUNTIME_DIR: "", HOME: "/h" }, "/h/.cache/kestal-relay"],
    ];
    for (const [given, env, want] of table) {
      assert.equal(controlFolder(given, env), want, JSON.stringify([given, env]));
    }
    assert.throws(() => controlFolder(undefined, {}), { code: "invalidArgument" });
  });

  it("names the folder it searched when no shim is there", async () => {
    const dir = tempDir();
    try {
      const missing = path.join(dir, "none");
      let e = await rejection(findShim({ controlDir: missing }));
      assert.deepEqual([e.code, e.message], ["noShim", `no live shim in ${missing} (the folder does not exist)`]);
      e = await rejection(findShim({ controlDir: dir }));
      assert.deepEqual([e.code, e.message], ["noShim", `no live shim in ${dir}`]);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe("scan", () => {
  it("tells a live shim from stale, malformed and untrusted records", async () => {
    const fake = await FakeShim.start({ script: shimLike("/w") });
    const dir = fake.controlDir;
    const copy = (name: string, replace: [string, string], mode = 0o600): void => {
      const text = fs.readFileSync(fake.advertisementPath, "utf8").replace(replace[0], replace[1]);
      fs.writeFileSync(path.join(dir, name), text, { mode });
      fs.chmodSync(path.join(dir, name), mode);
    };
    try {
      const dead = deadPid();
      // A shim killed with SIGKILL: its pid gone, its socket left behind without a listener.
      copy("kestal-relay-shim-a-1.json", [`"pid": ${process.pid}`, `"pid": ${dead}`]);
      copy("kestal-relay-shim-b-1.json", ['"nonce": "', '"nonce": "X']);
      copy("kestal-relay-shim-c-1.json", ["", ""], 0o644);
      fs.symlinkSync(fake.advertisementPath, path.join(dir, "kestal-relay-shim-d-1.json"));
      copy(".kestal-relay-shim-e-1.json.tmp", ["", ""]);
      const found = await scan(dir);
      assert.deepEqual(
        found.map((f) => [path.basename(f.path), f.state, f.reason.replace(dir, "<dir>")]),
        [
          ["kestal-relay-shim-a-1.json", "pidGone", `pid ${dead} is gone`],
          ["kestal-relay-shim-b-1.json", "malformed", "<dir>/kestal-relay-shim-b-1.json: the nonce is not 64 lowercase hex digits"],
          ["kestal-relay-shim-c-1.json", "untrusted", "<dir>/kestal-relay-shim-c-1.json: mode 0644, not 0600"],
          ["kestal-relay-shim-d-1.json", "untrusted", "<dir>/kestal-relay-shim-d-1.json: is a symbolic link"],
          [path.basename(fake.advertisementPath), "live", ""],
        ],
      );
      // The stale record shares the live one's session key and workspace; the pid tells them apart.
      const live = await findShim({ controlDir: dir, workspace: "/w/src" });
      assert.equal(live.pid, process.pid);
      assert.equal((await select([live, { ...live, pid: 1 }], { pid: 1 })).pid, 1);
      const e = await rejection(select([live, { ...live, pid: 1 }]));
      assert.equal(e.code, "ambiguousShim");
      assert.match(e.message, /^2 live shims match; choose one by pid, session key or workspace: pid \d+, session "k", started 2026-12-15T/);
    } finally {
      await fake.stop();
    }
  });
});

describe("trust checks", () => {
  it("reads a record only from a private regular file of this user", async () => {
    const dir = tempDir();
    try {
      const file = (name: string, mode: number, text = "{}"): string => {
        const p = path.join(dir, name);
        fs.writeFileSync(p, text);
        fs.chmodSync(p, mode);
        return p;
      };
      const cases: Array<[string, () => string, string]> = [
        ["group-readable", () => file("a", 0o640), "mode 0640, not 0600"],
        ["executable", () => file("b", 0o700), "mode 0700, not 0600"],
        ["a link to a good file", () => {
          fs.symlinkSync(file("c", 0o600), path.join(dir, "c-link"));
          return path.join(dir, "c-link");
        }, "is a symbolic link"],
        ["a FIFO, which must not block the read", () => {
          spawnSync("mkfifo", ["-m", "600", path.join(dir, "d")]);
          return path.join(dir, "d");
        }, "not a regular file"],
        ["a folder", () => {
          fs.mkdirSync(path.join(dir, "e"), { mode: 0o600 });
          return path.join(dir, "e");
        }, "not a regular file"],
        ["too large", () => file("f", 0o600, " ".repeat(64 * 1024 + 1)), "too large for an advertisement"],
      ];
      if (kRoot) {
        cases.push(["another user's", () => {
          const p = file("g", 0o600);
          fs.chownSync(p, 12345, 12345);
          return p;
        }, "owned by uid 12345"]);
      }
      for (const [name, make, why] of cases) {
        const p = make();
        const e = await rejection(readAdvertisement(p));
        assert.deepEqual([e.code, e.message], ["untrusted", `${p}: ${why}`], name);
      }
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  it("believes a socket only in a private kr-ctl- folder of this user, reached through safe folders", async () => {
    const dir = tempDir();
    const servers: net.Server[] = [];
    try {
      const socketIn = async (folder: string, folderMode: number, socketMode = 0o600): Promise<string> => {
        fs.mkdirSync(folder, { recursive: true });
        const p = path.join(folder, "s.sock");
        servers.push(await listen(p));
        fs.chmodSync(p, socketMode);
        fs.chmodSync(folder, folderMode);
        return p;
      };
      const good = await socketIn(path.join(dir, "c", "kr-ctl-1"), 0o700);
      await checkEndpoint(good);
      fs.symlinkSync(path.join(dir, "c"), path.join(dir, "link"));
      await checkEndpoint(path.join(dir, "link", "kr-ctl-1", "s.sock")); // this user's link is followed

      const cases: Array<[string, () => Promise<string>, string]> = [
        ["a folder others may enter", () => socketIn(path.join(dir, "c", "kr-ctl-2"), 0o755), "kr-ctl-2: mode 0755, not 0700"],
        ["a folder of another name", () => socketIn(path.join(dir, "c", "private"), 0o700), "s.sock: not inside a private kr-ctl-… folder"],
        ["a socket others may use", () => socketIn(path.join(dir, "c", "kr-ctl-3"), 0o700, 0o660), "s.sock: mode 0660, open to others"],
        ["not a socket", async () => {
          fs.mkdirSync(path.join(dir, "c", "kr-ctl-4"), { mode: 0o700 });
          fs.writeFileSync(path.join(dir, "c", "kr-ctl-4", "s.sock"), "");
          return path.join(dir, "c", "kr-ctl-4", "s.sock");
        }, "s.sock: not a socket"],
        ["a folder above that others may write", () => socketIn(path.join(dir, "open", "kr-ctl-5"), 0o700).then((p) => {
          fs.chmodSync(path.join(dir, "open"), 0o777);
          return p;
        }), "open: writable by others (mode 0777) and not sticky"],
      ];
      for (const [name, make, why] of cases) {
        const p = await make();
        const e = await rejection(checkEndpoint(p));
        assert.equal(e.code, "untrusted", name);
        assert.ok(e.message.endsWith(why), `${name}: ${e.message}`);
      }
      // A sticky folder open to everyone (such as /tmp) is safe: nobody renames another's entries.
      fs.chmodSync(path.join(dir, "open"), 0o1777);
      await checkEndpoint(path.join(dir, "open", "kr-ctl-5", "s.sock"));
    } finally {
      for (const s of servers) {
        s.close();
      }
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  it("counts only a live process of this user as the advertised pid", async () => {
    assert.equal(pidState(process.pid), "live");
    assert.equal(pidState(deadPid()), "gone");
    // A process that has exited but is not yet reaped is a zombie: gone. The shell's background
    // child outlives the shell, which turns into a sleep that never reaps it.
    const parent = spawn("/bin/sh", ["-c", "sleep 1 & echo $!; exec sleep 30"], { stdio: ["ignore", "pipe", "ignore"] });
    try {
      const zombie = Number(await new Promise<string>((resolve) => parent.stdout.once("data", (d: Buffer) => resolve(d.toString()))));
      while (!/\) Z /.test(fs.readFileSync(`/proc/${zombie}/stat`, "latin1"))) {
        await new Promise((resolve) => setTimeout(resolve, 5));
      }
      assert.equal(pidState(zombie), "gone");
    } finally {
      parent.kill();
    }
    if (kRoot) {
      const other = spawn("/bin/sleep", ["30"], { uid: 65534, gid: 65534 });
      await new Promise((resolve) => other.once("spawn", resolve));
      try {
        assert.equal(pidState(other.pid as number), "foreign");
      } finally {
        other.kill();
      }
    }
  });
});
