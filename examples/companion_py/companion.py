#!/usr/bin/env python3
"""A companion in Python, on the kestal_relay_client package (clients/python).

Finds the shim serving WORKSPACE_DIR, opens a draft of WORKSPACE_DIR/src/draft.ts as a hidden
carrier placed by the placement rule, asks tsgo for a hover and the diagnostics, and closes it.

    companion.py WORKSPACE_DIR

Install the package first (pip install clients/python), or run with PYTHONPATH=clients/python/src.
The control folder comes from KESTAL_RELAY_CONTROL_DIR, else $XDG_RUNTIME_DIR/kestal-relay, else
$HOME/.cache/kestal-relay.
"""
import json
import sys

from kestal_relay_client import RelayError, Session, find_shim

if len(sys.argv) != 2:
    sys.exit("usage: companion.py WORKSPACE_DIR")
workspace = sys.argv[1]

try:
    # Dead advertisements (a shim killed with SIGKILL) are skipped; the workspace picks the shim.
    with Session.open(find_shim(workspace=workspace), client_name="companion.py") as session:
        # A draft of src/draft.ts: placed in this connection's own folder,
        # .kestal-carriers/<session id>/src/draft.ts, so other companions in the workspace may
        # draft the same file at once; its "./greet.js" still resolves to the workspace's
        # src/greet.ts.
        text = 'import { greet } from "./greet.js";\nexport const line = greet({ name: "Bo", age: "2" });\n'
        with session.open_carrier(text, stands_for=workspace + "/src/draft.ts") as draft:
            print("hover:", json.dumps(draft.hover(1, 14)["contents"]["value"]))
            for item in draft.diagnostics()["items"]:
                start = item["range"]["start"]
                print(f"diagnostic {start['line']}:{start['character']} {item['message']}")
        print("closed")
except RelayError as e:
    sys.exit(f"companion.py: {e} ({e.code})")
