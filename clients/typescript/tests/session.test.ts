// The session against a scripted peer: what a real shim sends only at awkward moments
// (notifications between replies, carriers closed under the companion, refusals, late replies,
// a broken frame) and the exact 64-bit numbers.
import assert from "node:assert/strict";
import { afterEach, describe, it } from "node:test";

import { readAdvertisement, RelayError, Session } from "../src/index";
import {
  FakeShim,
  notification,
  refuse,
  reply,
  type Request,
  type Script,
  shimLike,
} from "./support/fake-shim";

const kRoot = "/w/ws";

let fake: FakeShim | undefined;
let session: Session | undefined;

afterEach(async () => {
  await session?.close();
  await fake?.stop();
  session = undefined;
  fake = undefined;
});

async function connect(script: Script = shimLike(kRoot)): Promise<[FakeShim, Session]> {
  fake = await FakeShim.start({ script });
  session = await Session.open(await readAdvertisement(fake.advertisementPath), { clientName: "scripted" });
  return [fake, session];
}

// The script of shimLike, with some methods answered otherwise.
function except(overrides: Record<string, Script>): Script {
  const base = shimLike(kRoot);
  return (request, peer) => (overrides[request.method] ?? base)(request, peer);
}

async function rejection(promise: Promise<unknown>): Promise<RelayError> {
  try {
    await promise;
  } catch (error) {
    assert.ok(error instanceof RelayError, `not a RelayError: ${String(error)}`);
    return error;
  }
  assert.fail("resolved where a rejection was expected");
}

describe("session", () => {
  it("reads the 64-bit members exactly from the record, the hello and the API session", async () => {
    const [, s] = await connect();
    assert.equal(s.advertisement.wirePin, 11805060530710887257n);
    assert.equal(s.advertisement.realTsgoHash, 9137599415899574964n);
    assert.equal(s.hello.wirePin, 11805060530710887257n);
    assert.equal(s.hello.editorSessionGeneration, 1797333535563537);
    assert.equal((await s.initializeApiSession()).wirePin, 11805060530710887257n);
  });

  it("sends the nonce of the record it re-read, and reports a refused hello by its code", async () => {
    const cases = [
      { name: "wrong nonce", code: -32011, want: "nonceMismatch" },
      { name: "other protocol", code: -32010, want: "protocolMismatch" },
    ];
    for (const c of cases) {
      const peer = await FakeShim.start({ script: (r) => [refuse(r, c.code, c.name)] });
      try {
        const e = await rejection(Session.open(await readAdvertisement(peer.advertisementPath)));
        assert.deepEqual([e.code, e.serverCode, e.message], [c.want, c.code, c.name], c.name);
        assert.deepEqual(peer.received, [
          {
            id: 1,
            method: "kestal/hello",
            params: {
              client: "kestal-relay-client",
              nonce: "993f7b563c8d7e7a10b4e5700687cee35f96e010603c63cb55f207e3751d2cf5",
              protocol: 2,
            },
          },
        ]);
      } finally {
        await peer.stop();
      }
    }
  });

  it("does not connect to a shim whose record announces another protocol", async () => {
    fake = await FakeShim.start({ script: shimLike(kRoot), advertisement: { protocol: "3" } });
    const e = await rejection(Session.open(await readAdvertisement(fake.advertisementPath)));
    assert.equal(e.code, "protocolMismatch");
    assert.equal(e.serverCode, undefined);
    assert.deepEqual(fake.received, []);
  });

  it("places carriers under one tsconfig carrier per folder, opened first and closed last", async () => {
    const [peer, s] = await connect();
    const [a, b] = await Promise.all([
      s.openCarrier({ text: "a", standsFor: `${kRoot}/src/a.ts` }),
      s.openCarrier({ text: "b", standsFor: `${kRoot}/b.tsx` }),
    ]);
    await a.close();
    await b.close();
    const carrierCalls = peer.received
      .filter((r) => r.method.startsWith("kestal/carrier"))
      .map((r) => `${r.method} ${(r.params as { uri: string }).uri}`);
    assert.deepEqual(carrierCalls, [
      "kestal/carrierDidOpenSynced file:///w/ws/.kestal-carriers/ctl-1-0/tsconfig.json",
      "kestal/carrierDidOpenSynced file:///w/ws/.kestal-carriers/ctl-1-0/src/a.ts",
      "kestal/carrierDidOpenSynced file:///w/ws/.kestal-carriers/ctl-1-0/b.tsx",
      "kestal/carrierDidClose file:///w/ws/.kestal-carriers/ctl-1-0/src/a.ts",
      "kestal/carrierDidClose file:///w/ws/.kestal-carriers/ctl-1-0/b.tsx",
      "kestal/carrierDidClose file:///w/ws/.kestal-carriers/ctl-1-0/tsconfig.json",
    ]);
    assert.deepEqual(peer.received[2]?.params, {
      languageId: "json",
      // /w/ws has no tsconfig.json here, so nothing is extended.
      text: '{"compilerOptions":{"rootDirs":["../..","."]},"include":["**/*"]}',
      uri: "file:///w/ws/.kestal-carriers/ctl-1-0/tsconfig.json",
      version: 1,
    });
    assert.equal((peer.received[4]?.params as { languageId: string }).languageId, "typescriptreact");
  });

  it("places nothing when the hello's sessionId cannot name the carriers' folder", async () => {
    for (const sessionId of ["", "..", "ctl/1"]) {
      const [peer, s] = await connect(
        except({
          "kestal/hello": (r) => [
            reply(r, {
              capabilities: [],
              editorSessionGeneration: 1,
              protocol: 2,
              sessionId,
              wirePin: 1,
            }),
          ],
        }),
      );
      const e = await rejection(s.openCarrier({ text: "a", standsFor: `${kRoot}/a.ts` }));
      assert.deepEqual(
        [e.code, e.message],
        ["badReply", `the shim's sessionId ${JSON.stringify(sessionId)} cannot name a carrier folder`],
      );
      assert.deepEqual(
        peer.received.map((r) => r.method),
        ["kestal/hello", "kestal/waitInitialized"],
      );
      await s.close();
      await peer.stop();
      [fake, session] = [undefined, undefined];
    }
  });

  it("opens the folder's tsconfig carrier again after its open failed", async () => {
    let failures = 1;
    const [peer, s] = await connect(
      except({
        "kestal/carrierDidOpenSynced": (r, p) =>
          (r.params as { uri: string }).uri.endsWith("/tsconfig.json") && failures-- > 0
            ? [refuse(r, -32014, "carrier didOpenSynced failed: Closed")]
            : shimLike(kRoot)(r, p),
      }),
    );
    const [first, second] = await Promise.allSettled([
      s.openCarrier({ text: "a", standsFor: `${kRoot}/a.ts` }),
      s.openCarrier({ text: "b", standsFor: `${kRoot}/b.ts` }),
    ]);
    assert.deepEqual(
      [first, second].map((r) => (r.status === "rejected" ? (r.reason as RelayError).code : r.status)),
      ["operationFailed", "operationFailed"],
    );
    const c = await s.openCarrier({ text: "c", standsFor: `${kRoot}/c.ts` });
    await c.close();
    assert.deepEqual(
      peer.received.filter((r) => r.method.startsWith("kestal/carrier")).map((r) => (r.params as { uri: string }).uri),
      [
        "file:///w/ws/.kestal-carriers/ctl-1-0/tsconfig.json",
        "file:///w/ws/.kestal-carriers/ctl-1-0/tsconfig.json",
        "file:///w/ws/.kestal-carriers/ctl-1-0/c.ts",
        "file:///w/ws/.kestal-carriers/ctl-1-0/c.ts",
        "file:///w/ws/.kestal-carriers/ctl-1-0/tsconfig.json",
      ],
    );
  });

  it("knows a carrier the shim closed for the editor, and refuses its operations without sending", async () => {
    const [peer, s] = await connect();
    const placed = await s.openCarrier({ text: "x", standsFor: `${kRoot}/src/a.ts` });
    const given = await s.openCarrier({ text: "y", uri: "file:///w/elsewhere/b.ts" });
    const seen = new Promise<unknown>((resolve) => s.once("carrierClosed", resolve));
    const before = peer.received.length;
    peer.push(notification("kestal/carrierClosed", { reason: "editorOpened", uri: placed.uri }));
    const event = (await seen) as { carrier: unknown; reason: string; uri: string };
    assert.equal(event.carrier, placed);
    assert.deepEqual([event.uri, event.reason], [placed.uri, "editorOpened"]);
    assert.deepEqual([placed.isClosed, placed.closeReason, given.isClosed], [true, "editorOpened", false]);

    const message =
      "carrier file:///w/ws/.kestal-carriers/ctl-1-0/src/a.ts was closed by the shim: the editor opened that document";
    for (const call of [() => placed.hover(0, 0), () => placed.change("z"), () => placed.diagnostics()]) {
      const e = await rejection(call());
      assert.deepEqual([e.code, e.message], ["carrierClosed", message]);
    }
    await placed.close();
    await s.status(); // every earlier request has been answered by now
    // Only the folder's tsconfig carrier went, as its last carrier was gone; the other carrier stays.
    assert.deepEqual(
      peer.received.slice(before).map((r) => [r.method, (r.params as { uri?: string } | undefined)?.uri]),
      [
        ["kestal/carrierDidClose", "file:///w/ws/.kestal-carriers/ctl-1-0/tsconfig.json"],
        ["kestal/status", undefined],
      ],
    );
    assert.equal(await given.hover(0, 0), null);
  });

  it("takes a refused close as done when the shim closed the carrier meanwhile", async () => {
    const [, s] = await connect(
      except({
        "kestal/carrierDidClose": (r) => {
          const uri = (r.params as { uri: string }).uri;
          return [
            notification("kestal/carrierClosed", { reason: "editorOpened", uri }),
            refuse(r, -32013, `carrier params: uri "${uri}" is not a carrier opened on this connection`),
          ];
        },
      }),
    );
    const carrier = await s.openCarrier({ text: "x", uri: "file:///w/elsewhere/b.ts" });
    await carrier.close();
    assert.equal(carrier.closeReason, "editorOpened");
  });

  it("passes the shim's refusals of carrier URIs through as invalidParams", async () => {
    const refusals = [
      'carrier params: uri "file:///w/a.ts" is a carrier of another connection',
      'carrier params: uri "file:///w/a.ts?x" has a query or fragment',
      'carrier params: uri "file:///w/./a.ts" has a "." or ".." segment',
      'carrier params: uri "file:///w//a.ts" has an empty segment',
      'carrier params: uri "file:///" names no file',
    ];
    let next = 0;
    const [, s] = await connect(
      except({ "kestal/carrierDidOpenSynced": (r) => [refuse(r, -32013, refusals[next++] as string)] }),
    );
    // The same URI each time: a refused open leaves no claim on it behind.
    for (const want of refusals) {
      const e = await rejection(s.openCarrier({ text: "", uri: "file:///w/a.ts" }));
      assert.deepEqual([e.code, e.serverCode, e.message], ["invalidParams", -32013, want]);
    }
  });

  it("emits fatal between replies, then fails pending calls when the shim hangs up", async () => {
    let held: Request | undefined;
    const [peer, s] = await connect(
      except({
        "kestal/status": (r) => [
          notification("kestal/fatal", { detail: "relay stopped pumping", reason: "relayDeath" }),
          reply(r, { apiSessionActive: false, helloCompleted: true, initialized: true, openCarriers: 0, protocol: 2 }),
        ],
        "kestal/waitInitialized": (r) => {
          held = r;
          return [];
        },
      }),
    );
    const order: string[] = [];
    s.on("fatal", (p) => order.push(`fatal ${p.reason}`));
    const status = await s.status();
    order.push("status");
    assert.deepEqual(order, ["fatal relayDeath", "status"]);
    assert.equal(status.initialized, true);
    assert.deepEqual(s.fatal, { detail: "relay stopped pumping", reason: "relayDeath" });

    const pending = s.waitInitialized();
    const closed = new Promise<RelayError | undefined>((resolve) => s.once("close", resolve));
    while (!held) {
      await new Promise((resolve) => setImmediate(resolve));
    }
    peer.hangUp();
    const e = await rejection(pending);
    assert.equal(e.code, "disconnected");
    assert.equal(
      e.message,
      "kestal/waitInitialized: the shim closed the connection after kestal/fatal (relayDeath: relay stopped pumping)",
    );
    assert.equal((await closed)?.code, "disconnected");
    assert.equal(s.closed, true);
  });

  it("drops a late reply after a timeout and goes on serving", async () => {
    let slow: Request | undefined;
    const [, s] = await connect(
      except({
        "kestal/slow": (r) => {
          slow = r;
          return [];
        },
        // The slow call's reply comes in just before this one's.
        "kestal/status": (r) => [
          reply(slow as Request, "late"),
          reply(r, { apiSessionActive: false, helloCompleted: true, initialized: false, openCarriers: 7, protocol: 2 }),
        ],
      }),
    );
    const e = await rejection(s.call("kestal/slow", undefined, { timeoutMs: 1 }));
    assert.deepEqual([e.code, e.message], ["timeout", "kestal/slow got no reply within 1 ms"]);
    assert.equal((await s.status()).openCarriers, 7);
  });

  it("ends the session when its AbortSignal fires", async () => {
    fake = await FakeShim.start({ script: except({ "kestal/slow": () => [] }) });
    const abort = new AbortController();
    session = await Session.open(await readAdvertisement(fake.advertisementPath), { signal: abort.signal });
    const pending = session.call("kestal/slow");
    abort.abort();
    assert.equal((await rejection(pending)).code, "aborted");
    assert.equal((await rejection(session.status())).code, "aborted");
  });

  it("ends the session on a frame it cannot read", async () => {
    const [, s] = await connect(except({ "kestal/status": () => ["not json"] }));
    const e = await rejection(s.status());
    assert.deepEqual([e.code, e.message], ["badReply", "kestal/status: a frame from the shim that is not JSON"]);
    assert.equal(s.closed, true);
  });
});
