// The library against the shim built in this tree and the real tsgo, beside an editor session on
// a copy of examples/workspace: discovery, hello, placed carriers and their answers, the shim's
// refusals as typed errors, the API session, and the end of the relay as events. The editor
// meanwhile receives nothing that names a carrier or its folder.
import assert from "node:assert/strict";
import { once } from "node:events";
import * as fs from "node:fs";
import { after, before, describe, it } from "node:test";

import { type Carrier, type CarrierClosedEvent, findShim, RelayError, scan, Session } from "../src/index";
import { EditorSession, shimPaths, skipWithout } from "./support/editor";

const kDraft = 'import { greet } from "./greet.js";\nexport const line = greet({ name: "Bo", age: "2" });\n';
const kFixedDraft = 'import { greet } from "./greet.js";\nexport const line = greet({ name: "Bo", age: 2 });\n';

async function rejection(promise: Promise<unknown>): Promise<RelayError> {
  try {
    await promise;
  } catch (error) {
    assert.ok(error instanceof RelayError, `not a RelayError: ${String(error)}`);
    return error;
  }
  assert.fail("resolved where a rejection was expected");
}

describe("against the real tsgo", { skip: skipWithout() }, () => {
  let editor: EditorSession;
  let session: Session;

  before(async () => {
    editor = await EditorSession.start(shimPaths() as Exclude<ReturnType<typeof shimPaths>, string>);
    session = await Session.open(await findShim({ controlDir: editor.controlDir, workspace: editor.ws }), {
      clientName: "ts-e2e",
    });
  });

  after(async () => {
    await session?.close();
    await editor?.stop();
  });

  it("finds the shim of the workspace and completes the hello", async () => {
    const found = await scan(editor.controlDir);
    assert.deepEqual(
      found.map((f) => [f.state, f.reason]),
      [["live", ""]],
    );
    assert.equal(session.advertisement.pid, editor.pid);
    assert.equal(session.hello.protocol, 2);
    assert.deepEqual(session.hello.capabilities, ["carrierInjection", "apiSession", "waitInitialized", "featureRequests"]);
    assert.match(session.hello.sessionId, new RegExp(`^ctl-${editor.pid}-\\d+$`));
    // Read from two places (the file and the hello reply), both exactly.
    assert.equal(typeof session.hello.wirePin, "bigint");
    assert.equal(session.hello.wirePin, session.advertisement.wirePin);
    assert.equal(session.hello.editorSessionGeneration, session.advertisement.editorSessionGeneration);
  });

  it("answers about a placed draft as tsgo would about the real file", async () => {
    const draft = await session.openCarrier({ text: kDraft, standsFor: `${editor.ws}/src/draft.ts` });
    assert.equal(draft.uri, `file://${editor.ws}/.kestal-carriers/${session.hello.sessionId}/src/draft.ts`);
    assert.deepEqual(await session.status(), {
      apiSessionActive: false,
      helloCompleted: true,
      initialized: true,
      openCarriers: 2, // the draft and its folder's tsconfig
      protocol: 2,
    });
    assert.deepEqual(await draft.hover(1, 14), {
      contents: { kind: "plaintext", value: "const line: string" },
      range: { end: { character: 17, line: 1 }, start: { character: 13, line: 1 } },
    });
    assert.deepEqual(await draft.diagnostics(), {
      items: [
        {
          code: 2322,
          message: "Type 'string' is not assignable to type 'number'.",
          range: { end: { character: 43, line: 1 }, start: { character: 40, line: 1 } },
          severity: 1,
          source: "ts",
        },
      ],
      kind: "full",
    });
    assert.deepEqual(await draft.definition(1, 21), [
      {
        range: { end: { character: 21, line: 5 }, start: { character: 16, line: 5 } },
        uri: `file://${editor.ws}/src/greet.ts`,
      },
    ]);
    await draft.change(kFixedDraft);
    assert.equal(draft.version, 2);
    assert.deepEqual(await draft.diagnostics(), { items: [], kind: "full" });
    await draft.close();
    assert.equal((await session.status()).openCarriers, 0);
    assert.equal((await rejection(draft.hover(1, 14))).code, "carrierClosed");
  });

  it("shares one tsconfig carrier among the carriers of a folder", async () => {
    const a = await session.openCarrier({ text: kDraft, standsFor: `${editor.ws}/src/a.ts` });
    const b = await session.openCarrier({ text: "export const b = 1;\n" });
    assert.match(
      b.uri,
      new RegExp(`^file://${editor.ws}/\\.kestal-carriers/${session.hello.sessionId}/carrier-${process.pid}-\\d+\\.ts$`),
    );
    assert.equal((await session.status()).openCarriers, 3);
    await a.close();
    assert.equal((await session.status()).openCarriers, 2);
    await b.close();
    assert.equal((await session.status()).openCarriers, 0);
  });

  it("lets two sessions draft the same workspace file at once, each in a folder of its own", async () => {
    const second = await Session.open(session.advertisement, { clientName: "ts-e2e second" });
    try {
      const standsFor = `${editor.ws}/src/draft.ts`;
      const [mine, theirs] = await Promise.all([
        session.openCarrier({ text: kDraft, standsFor }),
        second.openCarrier({ text: kFixedDraft, standsFor }),
      ]);
      assert.notEqual(session.hello.sessionId, second.hello.sessionId);
      assert.deepEqual(
        [mine.uri, theirs.uri],
        [
          `file://${editor.ws}/.kestal-carriers/${session.hello.sessionId}/src/draft.ts`,
          `file://${editor.ws}/.kestal-carriers/${second.hello.sessionId}/src/draft.ts`,
        ],
      );
      // Each connection holds its own draft and its own folder's tsconfig.
      assert.deepEqual([(await session.status()).openCarriers, (await second.status()).openCarriers], [2, 2]);
      // Each answer is about its own text, and both resolve the workspace's files.
      assert.deepEqual(
        ((await mine.diagnostics()) as { items: Array<{ code: number }> }).items.map((d) => d.code),
        [2322],
      );
      assert.deepEqual(await theirs.diagnostics(), { items: [], kind: "full" });
      const greet = [
        {
          range: { end: { character: 21, line: 5 }, start: { character: 16, line: 5 } },
          uri: `file://${editor.ws}/src/greet.ts`,
        },
      ];
      assert.deepEqual(await mine.definition(1, 21), greet);
      assert.deepEqual(await theirs.definition(1, 21), greet);
      // One closing leaves the other working.
      await theirs.close();
      assert.deepEqual(
        ((await mine.diagnostics()) as { items: Array<{ code: number }> }).items.map((d) => d.code),
        [2322],
      );
      await mine.close();
      assert.deepEqual([(await session.status()).openCarriers, (await second.status()).openCarriers], [0, 0]);
    } finally {
      await second.close();
    }
  });

  it("turns the shim's refusals into typed errors", async () => {
    const main = `file://${editor.ws}/src/main.ts`;
    editor.notify("textDocument/didOpen", {
      textDocument: { uri: main, languageId: "typescript", version: 1, text: "export {};\n" },
    });
    // Answered only after the relay has read the didOpen before it.
    await editor.request("textDocument/hover", { textDocument: { uri: main }, position: { line: 0, character: 0 } });
    const cases: Array<{ name: string; call: () => Promise<unknown>; code: string; serverCode: number; message: string | RegExp }> = [
      {
        name: "a feature method the shim does not relay",
        call: () => session.call("kestal/featureRequest", { method: "textDocument/formatting", params: null }),
        code: "invalidParams",
        serverCode: -32013,
        message: /^feature request params: unknown variant `textDocument\/formatting`/,
      },
      {
        name: "a change of a document this session did not open",
        call: () => session.carrierDidChangeSynced(`file://${editor.ws}/src/greet.ts`, 2, ""),
        code: "invalidParams",
        serverCode: -32013,
        message: `carrier params: uri "file://${editor.ws}/src/greet.ts" is not a carrier opened on this connection`,
      },
      {
        name: "a carrier at a URI that names no file",
        call: () => session.openCarrier({ uri: "file://", text: "" }),
        code: "invalidParams",
        serverCode: -32013,
        message: 'carrier params: uri "file://" names no file',
      },
      {
        name: "a carrier at the URI of a document the editor has open",
        call: () => session.openCarrier({ uri: `file://${editor.ws}/src/main.ts`, text: "" }),
        code: "invalidParams",
        serverCode: -32013,
        message: `carrier params: uri "file://${editor.ws}/src/main.ts" is a document the editor has open`,
      },
      {
        name: "a method the shim does not know",
        call: () => session.call("kestal/nothing"),
        code: "unknownMethod",
        serverCode: -32601,
        message: 'unknown control method "kestal/nothing"',
      },
      {
        name: "a file outside every workspace folder",
        call: () => session.openCarrier({ text: "", standsFor: "/elsewhere/x.ts" }),
        code: "invalidArgument",
        serverCode: Number.NaN,
        message: "/elsewhere/x.ts is not inside a workspace folder of this editor session",
      },
    ];
    for (const c of cases) {
      const e = await rejection(c.call());
      assert.equal(e.code, c.code, c.name);
      assert.equal(e.serverCode ?? Number.NaN, c.serverCode, c.name);
      if (typeof c.message === "string") {
        assert.equal(e.message, c.message, c.name);
      } else {
        assert.match(e.message, c.message, c.name);
      }
    }
    // Refusals leave the connection serving.
    assert.equal((await session.status()).openCarriers, 0);
  });

  it("hands out tsgo's API pipe with the exact wire pin", async () => {
    const api = await session.initializeApiSession();
    assert.equal(api.handleKind, "integer");
    assert.ok(fs.lstatSync(api.socketPath).isSocket(), api.socketPath);
    assert.equal(api.wirePin, session.hello.wirePin);
  });

  it("reports the end of the relay as fatal, then close, and closes its carriers", async () => {
    const other = await Session.open(session.advertisement, { clientName: "ts-e2e fatal" });
    const draft: Carrier = await other.openCarrier({ text: kDraft, standsFor: `${editor.ws}/src/late.ts` });
    const events: string[] = [];
    const closed = new Promise<RelayError | undefined>((resolve) => other.once("close", resolve));
    other.on("fatal", (p) => events.push(`fatal ${p.reason}: ${p.detail}`));
    other.on("notification", (n) => events.push(`notification ${n.method}`));
    const code = await editor.stop();
    const error = await closed;
    assert.equal(code, 0);
    assert.deepEqual(events, ["notification kestal/fatal", "fatal relayDeath: relay stopped pumping"]);
    assert.equal(error?.code, "disconnected");
    assert.deepEqual(other.fatal, { reason: "relayDeath", detail: "relay stopped pumping" });
    assert.equal(draft.closeReason, "sessionClosed");
    assert.equal((await rejection(draft.hover(0, 0))).code, "disconnected");
    assert.equal((await rejection(other.status())).code, "disconnected");
    await draft.close(); // nothing to do, and no error
  });

  after(() => {
    // Nothing of the carriers reached the editor: not their folder, not a draft's name.
    for (const body of editor.transcript) {
      assert.doesNotMatch(body, /\.kestal-carriers|draft|late\.ts|carrier-/);
    }
  });
});

// A session of its own: here the editor opens documents under the carriers' folder itself.
describe("when the editor opens a carrier's document", { skip: skipWithout() }, () => {
  let editor: EditorSession;
  let session: Session;
  let other: Session;

  before(async () => {
    editor = await EditorSession.start(shimPaths() as Exclude<ReturnType<typeof shimPaths>, string>);
    const shim = await findShim({ controlDir: editor.controlDir });
    session = await Session.open(shim, { clientName: "ts-e2e owner" });
    other = await Session.open(shim, { clientName: "ts-e2e other" });
  });

  after(async () => {
    await session?.close();
    await other?.close();
    await editor?.stop();
  });

  it("the shim closes the carrier and tells its session, and the carrier refuses to go on", async () => {
    const draft = await session.openCarrier({ text: kDraft, standsFor: `${editor.ws}/src/opened.ts` });
    const seen = once(session, "carrierClosed") as Promise<[CarrierClosedEvent]>;
    editor.notify("textDocument/didOpen", {
      textDocument: { uri: draft.uri, languageId: "typescript", version: 1, text: kDraft },
    });
    const [event] = await seen;
    assert.deepEqual([event.uri, event.reason, event.carrier === draft], [draft.uri, "editorOpened", true]);
    assert.deepEqual([draft.isClosed, draft.closeReason], [true, "editorOpened"]);
    for (const call of [() => draft.hover(1, 14), () => draft.change(kFixedDraft)]) {
      const e = await rejection(call());
      assert.deepEqual(
        [e.code, e.message],
        ["carrierClosed", `carrier ${draft.uri} was closed by the shim: the editor opened that document`],
      );
    }
    // The folder's tsconfig carrier went with its only carrier.
    assert.equal((await session.status()).openCarriers, 0);
    await draft.close(); // nothing to do, and no error
    assert.equal((await session.status()).openCarriers, 0);
  });

  it("refuses another connection's carrier and every other spelling of a file", async () => {
    const mine = await session.openCarrier({ text: "export {};\n", standsFor: `${editor.ws}/src/mine.ts` });
    const base = `file://${editor.ws}/.kestal-carriers`;
    const cases: Array<[string, Session, string, string]> = [
      ["another connection's carrier", other, mine.uri, "is a carrier of another connection"],
      ["a query", session, `${base}/a.ts?x=1`, "has a query or fragment"],
      ["a fragment", session, `${base}/a.ts#top`, "has a query or fragment"],
      ["a dot segment", session, `${base}/./a.ts`, 'has a "." or ".." segment'],
      ["a dot-dot segment", session, `${base}/src/../a.ts`, 'has a "." or ".." segment'],
      ["an empty segment", session, `${base}//a.ts`, "has an empty segment"],
      ["a folder", session, `${base}/src/`, "names no file"],
    ];
    for (const [name, s, uri, why] of cases) {
      const e = await rejection(s.openCarrier({ uri, text: "" }));
      assert.deepEqual([e.code, e.serverCode, e.message], ["invalidParams", -32013, `carrier params: uri "${uri}" ${why}`], name);
    }
    await mine.close();
    assert.equal((await session.status()).openCarriers, 0);
  });
});
