// The package as a user gets it: `npm pack` of a copy of this folder, installed into a scratch
// ES module project, and the README's example compiled there against the installed types and run
// against a shim on the example workspace.
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import * as fs from "node:fs";
import * as path from "node:path";
import { after, before, describe, it } from "node:test";

import { EditorSession, shimPaths, skipWithout, tempDir } from "./support/editor";

// Where package.json is: given when the tests were compiled elsewhere (CTest), else above build-test/.
const kSource = process.env["KESTAL_TS_CLIENT"] ?? path.resolve(__dirname, "../..");

// The first ```ts block of the README.
function readmeExample(): string {
  const readme = fs.readFileSync(path.join(kSource, "README.md"), "utf8");
  const m = /```ts\n([\s\S]*?)```/.exec(readme);
  assert.ok(m, "no ```ts block in the README");
  return m[1] as string;
}

function npmMissing(): string | false {
  if (spawnSync("npm", ["--version"]).status === 0) {
    return false;
  }
  if (process.env["CI"]) {
    throw new Error("npm is missing");
  }
  return "npm is missing";
}

describe("the packed package", { skip: skipWithout() || npmMissing() }, () => {
  let editor: EditorSession;
  let work: string;

  before(() => {
    work = tempDir();
  });

  after(async () => {
    await editor?.stop();
    fs.rmSync(work, { recursive: true, force: true });
  });

  it("installs from its tarball and runs the README example", async () => {
    const pkg = path.join(work, "pkg");
    fs.mkdirSync(pkg);
    for (const name of ["package.json", "tsconfig.json", "README.md", "src"]) {
      fs.cpSync(path.join(kSource, name), path.join(pkg, name), { recursive: true });
    }
    // The compiler for `prepack`, from this folder's development dependencies.
    fs.symlinkSync(path.join(kSource, "node_modules"), path.join(pkg, "node_modules"));
    const npm = (args: string[], cwd: string): string =>
      execFileSync("npm", [...args, "--no-audit", "--no-fund", "--loglevel=error"], { cwd, encoding: "utf8" });
    npm(["pack", "--pack-destination", work], pkg);
    const tarball = path.join(work, "kestal-relay-client-0.0.1.tgz");
    const listing = execFileSync("tar", ["-tzf", tarball], { encoding: "utf8" }).split("\n").filter(Boolean).sort();
    assert.ok(listing.includes("package/dist/index.d.ts"), listing.join(" "));
    assert.deepEqual(
      listing.filter((f) => !f.startsWith("package/dist/")),
      ["package/README.md", "package/package.json"],
    );

    const app = path.join(work, "app");
    fs.mkdirSync(app);
    fs.writeFileSync(path.join(app, "package.json"), JSON.stringify({ name: "app", private: true, type: "module" }));
    npm(["install", "--offline", tarball], app);
    fs.writeFileSync(path.join(app, "example.ts"), readmeExample());
    fs.writeFileSync(
      path.join(app, "tsconfig.json"),
      JSON.stringify({
        compilerOptions: {
          target: "ES2022",
          module: "nodenext",
          strict: true,
          skipLibCheck: true,
          types: ["node"],
          typeRoots: [path.join(kSource, "node_modules/@types")],
        },
        files: ["example.ts"],
      }),
    );
    execFileSync(process.execPath, [path.join(kSource, "node_modules/typescript/bin/tsc"), "-p", app], { encoding: "utf8" });

    // Started only now, and the example run without blocking: the editor's side must keep being
    // read and answered while the example works.
    editor = await EditorSession.start(shimPaths() as Exclude<ReturnType<typeof shimPaths>, string>);
    const example = spawn(process.execPath, [path.join(app, "example.js"), editor.ws], {
      cwd: app,
      env: { PATH: process.env["PATH"] ?? "/usr/bin:/bin", KESTAL_RELAY_CONTROL_DIR: editor.controlDir },
    });
    let stdout = "";
    let stderr = "";
    example.stdout.on("data", (d: Buffer) => (stdout += d.toString()));
    example.stderr.on("data", (d: Buffer) => (stderr += d.toString()));
    const status = await new Promise<number | null>((resolve) => example.once("close", resolve));
    assert.equal(stderr, "");
    assert.equal(status, 0);
    assert.equal(
      stdout,
      "hover: \"const line: string\"\ndiagnostic 1:40 Type 'string' is not assignable to type 'number'.\nclosed\n",
    );
  });
});
