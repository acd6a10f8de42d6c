#!/usr/bin/env python3
"""A companion in Python, driving `kestal-relay-ctl session` (JSON lines, no framing to write).

Opens a draft of WORKSPACE/src/draft.ts as a hidden carrier placed by the placement rule, asks
tsgo for a hover and the diagnostics, and closes it again.

    companion.py WORKSPACE_DIR [KESTAL_RELAY_CTL]

The control folder is kestal-relay-ctl's: KESTAL_RELAY_CONTROL_DIR, else
$XDG_RUNTIME_DIR/kestal-relay, else $HOME/.cache/kestal-relay.
"""
import json
import os
import subprocess
import sys
from urllib.parse import quote

workspace = os.path.realpath(sys.argv[1])
ctl = sys.argv[2] if len(sys.argv) > 2 else "kestal-relay-ctl"

bridge = subprocess.Popen([ctl, "--workspace", workspace, "session"], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, text=True)
hello = json.loads(bridge.stdout.readline() or "null")  # the bridge did the hello for us
if not hello:
    sys.exit("companion.py: the bridge could not reach a shim")


def call(method, params=None):
    bridge.stdin.write(json.dumps({"method": method, "params": params}) + "\n")
    bridge.stdin.flush()
    while True:
        line = json.loads(bridge.stdout.readline())
        if "method" in line and "id" not in line:  # a notification such as kestal/fatal
            sys.exit("companion.py: " + line["method"] + " " + json.dumps(line["params"]))
        if "error" in line:
            sys.exit("companion.py: " + method + ": " + line["error"]["message"])
        return line["result"]


def uri(path):
    return "file://" + quote(path)


# The placement rule: carriers under <root>/.kestal-carriers, whose tsconfig.json is opened first,
# as a carrier of its own; nothing is written to disk.
call("kestal/waitInitialized")  # returns once the editor has initialized its workspace
folder = workspace + "/.kestal-carriers"
tsconfig = {"compilerOptions": {"rootDirs": ["..", "."]}, "include": ["**/*"]}
if os.path.isfile(workspace + "/tsconfig.json"):
    tsconfig["extends"] = "../tsconfig.json"
call("kestal/carrierDidOpenSynced", {"uri": uri(folder + "/tsconfig.json"), "languageId": "json",
                                     "version": 1, "text": json.dumps(tsconfig)})

# A draft standing for src/draft.ts: its "./greet.js" resolves to the workspace's src/greet.ts.
draft = uri(folder + "/src/draft.ts")
call("kestal/carrierDidOpenSynced", {
    "uri": draft, "languageId": "typescript", "version": 1,
    "text": 'import { greet } from "./greet.js";\n'
            'export const line = greet({ name: "Bo", age: "2" });\n'})
hover = call("kestal/featureRequest", {"method": "textDocument/hover", "params": {
    "textDocument": {"uri": draft}, "position": {"line": 1, "character": 14}}})["result"]
print("hover:", json.dumps(hover["contents"]["value"]))
report = call("kestal/featureRequest", {"method": "textDocument/diagnostic", "params": {
    "textDocument": {"uri": draft}}})["result"]
for item in report["items"]:
    start = item["range"]["start"]
    print("diagnostic %d:%d %s" % (start["line"], start["character"], item["message"]))

call("kestal/carrierDidClose", {"uri": draft})
call("kestal/carrierDidClose", {"uri": uri(folder + "/tsconfig.json")})
print("closed")
bridge.stdin.close()
sys.exit(bridge.wait())
