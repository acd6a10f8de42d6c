// Pure parts: framing at every split point, exact 64-bit members, carrier URIs and placement.
import assert from "node:assert/strict";
import * as fs from "node:fs";
import * as path from "node:path";
import { describe, it } from "node:test";

import { RelayError } from "../src/errors";
import { encodeFrame, FrameError, FrameReader } from "../src/framing";
import { parseWithExactIntegers, stringify } from "../src/json";
import { fileUri, isFolderName, languageIdFor, pathOfFileUri, Placement } from "../src/placement";
import { workspaceRoots } from "../src/session";
import { tempDir } from "./support/editor";

// Every body the reader yields for `input` fed in pieces cut at `cuts`, or the error text.
function readAll(input: Buffer, cuts: number[]): string[] {
  const reader = new FrameReader();
  const out: string[] = [];
  let from = 0;
  try {
    for (const to of [...cuts, input.length]) {
      reader.push(input.subarray(from, to));
      from = to;
      for (let body = reader.next(); body !== undefined; body = reader.next()) {
        out.push(body.toString("utf8"));
      }
    }
  } catch (error) {
    assert.ok(error instanceof FrameError);
    out.push(`error: ${error.message}`);
  }
  return out;
}

describe("framing", () => {
  const cases: Array<{ name: string; input: string; want: string[] }> = [
    { name: "two frames", input: "Content-Length: 2\r\n\r\n{}Content-Length: 4\r\n\r\nnull", want: ["{}", "null"] },
    { name: "other header lines", input: "X-A: b\r\ncontent-length:  3\r\nContent-Type: j\r\n\r\n[1]", want: ["[1]"] },
    { name: "multi-byte text", input: 'Content-Length: 7\r\n\r\n"\u00e9\u20ac"', want: ['"\u00e9\u20ac"'] },
    { name: "an empty body", input: "Content-Length: 0\r\n\r\n", want: [""] },
    { name: "a half frame", input: "Content-Length: 5\r\n\r\n{}", want: [] },
    { name: "no length", input: "Content-Type: x\r\n\r\n{}", want: ["error: a frame header without Content-Length"] },
    { name: "a bad length", input: "Content-Length: -1\r\n\r\n{}", want: ['error: a Content-Length that is not a number: "-1"'] },
    {
      name: "a body over 64 MiB",
      input: "Content-Length: 67108865\r\n\r\n",
      want: ["error: a frame of 67108865 bytes, more than 67108864"],
    },
  ];
  it("reads the same whatever the chunking", () => {
    for (const c of cases) {
      const input = Buffer.from(c.input, "utf8");
      assert.deepEqual(readAll(input, []), c.want, `${c.name}, whole`);
      for (let cut = 0; cut <= input.length; ++cut) {
        assert.deepEqual(readAll(input, [cut]), c.want, `${c.name}, cut at ${cut}`);
      }
      const bytes = Array.from({ length: input.length }, (_, i) => i);
      assert.deepEqual(readAll(input, bytes), c.want, `${c.name}, byte by byte`);
    }
  });

  it("writes the length in bytes, not characters", () => {
    assert.equal(encodeFrame('"\u00e9"').toString("utf8"), 'Content-Length: 4\r\n\r\n"\u00e9"');
  });
});

describe("64-bit members", () => {
  it("reads only the named members exactly, wherever they sit", () => {
    const text =
      '{"wirePin": 11805060530710887257,"n":11805060530710887257,"s":"\\"wirePin\\": 1","inner":{"realTsgoHash":18446744073709551615}}';
    assert.deepEqual(parseWithExactIntegers(text, ["wirePin", "realTsgoHash"]), {
      wirePin: 11805060530710887257n,
      n: 11805060530710887000, // not asked for: a double, as JSON.parse reads it
      s: '"wirePin": 1',
      inner: { realTsgoHash: 18446744073709551615n },
    });
  });

  it("refuses a record that already holds the quoting mark", () => {
    assert.throws(() => parseWithExactIntegers('{"wirePin":1,"s":"\\u0001"}', ["wirePin"]), SyntaxError);
  });

  it("writes BigInts back as plain digits", () => {
    assert.equal(stringify({ wirePin: 11805060530710887257n, s: "x" }), '{"wirePin":11805060530710887257,"s":"x"}');
  });
});

describe("carrier URIs", () => {
  // Each is a URI the shim admits: no query or fragment, no "." , ".." or empty segment, a file.
  const cases: Array<[string, string]> = [
    ["/w/ws/.kestal-carriers/src/a.ts", "file:///w/ws/.kestal-carriers/src/a.ts"],
    ["/w/ws//src/./x/../a.ts", "file:///w/ws/src/a.ts"],
    ["/w/ws/src/", "file:///w/ws/src"],
    ["/w/a b?c#d%e.ts", "file:///w/a%20b%3Fc%23d%25e.ts"],
    ["/w/@scope/[x]:y.ts", "file:///w/%40scope/%5Bx%5D%3Ay.ts"],
    ["/w/caf\u00e9/\u{1F600}.ts", "file:///w/caf%C3%A9/%F0%9F%98%80.ts"],
    ["/w/~user/a-b_c.d.ts", "file:///w/~user/a-b_c.d.ts"],
  ];
  it("normalises and percent-encodes paths", () => {
    for (const [p, want] of cases) {
      assert.equal(fileUri(p), want, p);
      assert.equal(pathOfFileUri(want), path.posix.resolve(p), want);
    }
  });

  it("refuses a path that names no file", () => {
    for (const p of ["/", "//", "/a/..", "/."]) {
      assert.throws(() => fileUri(p), { code: "invalidArgument" }, p);
    }
  });

  it("reads the local path of editor URIs only", () => {
    const table: Array<[string, string | undefined]> = [
      ["file:///w/ws", "/w/ws"],
      ["file://localhost/w/ws", "/w/ws"],
      ["FILE:///w/a%20b", "/w/a b"],
      ["file:///w/bad%FF", "/w/bad%FF"], // escapes that are not UTF-8 stay as written
      ["file://server/share", undefined],
      ["untitled:Untitled-1", undefined],
    ];
    for (const [uri, want] of table) {
      assert.equal(pathOfFileUri(uri), want, uri);
    }
  });

  it("takes the workspace roots from the folders, then rootUri, once each", () => {
    assert.deepEqual(
      workspaceRoots({
        observedInitializeId: 0,
        rootUri: "file:///w/a/",
        serverInfoVersion: null,
        workspaceFolders: [
          { name: "b", uri: "file:///w/b" },
          { name: "a", uri: "file:///w/a" },
          { name: "r", uri: "vscode-remote://x/y" },
        ],
      }),
      ["/w/b", "/w/a"],
    );
  });

  it("names the language by extension", () => {
    const table: Array<[string, string]> = [
      ["a.ts", "typescript"],
      ["a.d.mts", "typescript"],
      ["a.tsx", "typescriptreact"],
      ["a.jsx", "javascriptreact"],
      ["a.cjs", "javascript"],
      ["tsconfig.json", "json"],
      ["a.vue", "typescript"],
    ];
    for (const [file, want] of table) {
      assert.equal(languageIdFor(file), want, file);
    }
  });
});

describe("placement", () => {
  it("mirrors workspace files under the session's own folder of .kestal-carriers", () => {
    const table: ReadonlyArray<readonly [string, string, string, string, string | undefined]> = [
      // name, root, sessionId, workspace file, carrier path
      ["plain", "/w", "ctl-7-0", "/w/src/x.ts", "/w/.kestal-carriers/ctl-7-0/src/x.ts"],
      ["another session", "/w", "ctl-7-12", "/w/src/x.ts", "/w/.kestal-carriers/ctl-7-12/src/x.ts"],
      ["dot segments", "/w/", "ctl-7-0", "/w/src/../y.ts", "/w/.kestal-carriers/ctl-7-0/y.ts"],
      ["repeated slashes", "/w//", "ctl-7-0", "/w//src///x.ts", "/w/.kestal-carriers/ctl-7-0/src/x.ts"],
      ["a sibling with the root as prefix", "/w", "ctl-7-0", "/w-other/x.ts", undefined],
      ["the root itself", "/w", "ctl-7-0", "/w", undefined],
      ["climbing out", "/w", "ctl-7-0", "/w/src/../../x.ts", undefined],
      ["root of the file system", "/", "ctl-7-0", "/a.ts", "/.kestal-carriers/ctl-7-0/a.ts"],
    ];
    for (const [name, root, sessionId, file, want] of table) {
      assert.equal(new Placement(root, sessionId).carrierPathFor(file), want, name);
    }
  });

  it("opens a tsconfig carrier two levels below the root that extends the workspace's own", () => {
    const root = tempDir();
    try {
      fs.mkdirSync(`${root}/with`);
      fs.writeFileSync(`${root}/with/tsconfig.json`, "{}");
      fs.mkdirSync(`${root}/folder-named-like-it/tsconfig.json`, { recursive: true });
      fs.mkdirSync(`${root}/without`);
      const table: ReadonlyArray<readonly [string, string]> = [
        ["with", '{"compilerOptions":{"rootDirs":["../..","."]},"extends":"../../tsconfig.json","include":["**/*"]}'],
        ["folder-named-like-it", '{"compilerOptions":{"rootDirs":["../..","."]},"include":["**/*"]}'],
        ["without", '{"compilerOptions":{"rootDirs":["../..","."]},"include":["**/*"]}'],
      ];
      for (const [workspace, text] of table) {
        const p = new Placement(`${root}/${workspace}`, "ctl-7-3");
        assert.equal(p.folder, `${root}/${workspace}/.kestal-carriers/ctl-7-3`, workspace);
        assert.equal(p.tsconfigPath, `${root}/${workspace}/.kestal-carriers/ctl-7-3/tsconfig.json`, workspace);
        assert.equal(p.tsconfigText(), text, workspace);
      }
    } finally {
      fs.rmSync(root, { recursive: true, force: true });
    }
  });

  it("takes only a single folder name for the session's folder", () => {
    const table: ReadonlyArray<readonly [string, boolean]> = [
      ["ctl-1-0", true],
      ["x", true],
      ["a b%", true],
      ["", false],
      [".", false],
      ["..", false],
      ["a/b", false],
      ["/", false],
      ["../..", false],
      ["a\0b", false],
    ];
    for (const [sessionId, want] of table) {
      assert.equal(isFolderName(sessionId), want, JSON.stringify(sessionId));
      if (!want) {
        assert.throws(
          () => new Placement("/w", sessionId),
          (e: unknown) =>
            e instanceof RelayError &&
            e.code === "badReply" &&
            e.message === `the shim's sessionId ${JSON.stringify(sessionId)} cannot name a carrier folder`,
        );
      }
    }
  });
});
