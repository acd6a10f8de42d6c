"""Pure parts: framing at every split point, carrier URIs and placement."""

from __future__ import annotations

import json
import os
import posixpath
import tempfile
import unittest

from kestal_relay_client import BadReply, InvalidArgument, InitializeWitness, Placement, file_uri, language_id_for
from kestal_relay_client.framing import FrameError, FrameReader, encode_frame
from kestal_relay_client.placement import is_folder_name, path_of_file_uri


def read_all(data: bytes, cuts: list[int]) -> list[str]:
    """Every body the reader yields for `data` fed in pieces cut at `cuts`, or the error text."""
    reader = FrameReader()
    out: list[str] = []
    start = 0
    try:
        for end in [*cuts, len(data)]:
            reader.push(data[start:end])
            start = end
            while (body := reader.next()) is not None:
                out.append(body.decode())
    except FrameError as e:
        out.append(f"error: {e}")
    return out


class Framing(unittest.TestCase):
    CASES = [
        ("two frames", b"Content-Length: 2\r\n\r\n{}Content-Length: 4\r\n\r\nnull", ["{}", "null"]),
        ("other header lines", b"X-A: b\r\ncontent-length:  3\r\nContent-Type: j\r\n\r\n[1]", ["[1]"]),
        ("multi-byte text", 'Content-Length: 7\r\n\r\n"\u00e9\u20ac"'.encode(), ['"\u00e9\u20ac"']),
        ("an empty body", b"Content-Length: 0\r\n\r\n", [""]),
        ("a half frame", b"Content-Length: 5\r\n\r\n{}", []),
        ("no length", b"Content-Type: x\r\n\r\n{}", ["error: a frame header without Content-Length"]),
        ("a bad length", b"Content-Length: -1\r\n\r\n{}", ["error: a Content-Length that is not a number: '-1'"]),
        ("a body over 64 MiB", b"Content-Length: 67108865\r\n\r\n", ["error: a frame of 67108865 bytes, more than 67108864"]),
    ]

    def test_reads_the_same_whatever_the_chunking(self) -> None:
        for name, data, want in self.CASES:
            with self.subTest(name):
                self.assertEqual(read_all(data, []), want)
                for cut in range(len(data) + 1):
                    self.assertEqual(read_all(data, [cut]), want, f"cut at {cut}")
                self.assertEqual(read_all(data, list(range(len(data)))), want, "byte by byte")

    def test_writes_the_length_in_bytes(self) -> None:
        self.assertEqual(encode_frame('"\u00e9"'.encode()), b'Content-Length: 4\r\n\r\n"\xc3\xa9"')


class CarrierUris(unittest.TestCase):
    # Each is a URI the shim admits: no query or fragment, no ".", ".." or empty segment, a file.
    CASES = [
        ("/w/ws/.kestal-carriers/src/a.ts", "file:///w/ws/.kestal-carriers/src/a.ts"),
        ("/w/ws//src/./x/../a.ts", "file:///w/ws/src/a.ts"),
        ("//w/ws/src/", "file:///w/ws/src"),
        ("/w/a b?c#d%e.ts", "file:///w/a%20b%3Fc%23d%25e.ts"),
        ("/w/@scope/[x]:y.ts", "file:///w/%40scope/%5Bx%5D%3Ay.ts"),
        ("/w/caf\u00e9/\U0001F600.ts", "file:///w/caf%C3%A9/%F0%9F%98%80.ts"),
        ("/w/~user/a-b_c.d.ts", "file:///w/~user/a-b_c.d.ts"),
    ]

    def test_normalises_and_percent_encodes_paths(self) -> None:
        for path, want in self.CASES:
            with self.subTest(path):
                self.assertEqual(file_uri(path), want)
                self.assertEqual(path_of_file_uri(want), "/" + posixpath.normpath(path).lstrip("/"))

    def test_refuses_a_path_that_names_no_file(self) -> None:
        for path in ["/", "//", "/a/..", "/."]:
            with self.subTest(path), self.assertRaises(InvalidArgument):
                file_uri(path)

    def test_reads_the_local_path_of_editor_uris_only(self) -> None:
        table = [
            ("file:///w/ws", "/w/ws"),
            ("file://localhost/w/ws", "/w/ws"),
            ("FILE:///w/a%20b", "/w/a b"),
            ("file:///w/bad%FF", "/w/bad%FF"),  # escapes that are not UTF-8 stay as written
            ("file://server/share", None),
            ("untitled:Untitled-1", None),
        ]
        for uri, want in table:
            with self.subTest(uri):
                self.assertEqual(path_of_file_uri(uri), want)

    def test_takes_workspace_roots_from_the_folders_then_root_uri_once_each(self) -> None:
        witness = InitializeWitness(0, "file:///w/a/", None, [
            {"name": "b", "uri": "file:///w/b"},
            {"name": "a", "uri": "file:///w/a"},
            {"name": "r", "uri": "vscode-remote://x/y"},
        ])
        self.assertEqual(witness.roots(), ["/w/b", "/w/a"])

    def test_names_the_language_by_extension(self) -> None:
        table = [("a.ts", "typescript"), ("a.d.mts", "typescript"), ("a.tsx", "typescriptreact"),
                 ("a.jsx", "javascriptreact"), ("a.cjs", "javascript"), ("tsconfig.json", "json"),
                 ("a.vue", "typescript")]
        for name, want in table:
            with self.subTest(name):
                self.assertEqual(language_id_for(name), want)


class PlacementRule(unittest.TestCase):
    def test_mirrors_workspace_files_under_the_sessions_own_folder(self) -> None:
        table = [
            ("plain", "/w", "ctl-7-0", "/w/src/x.ts", "/w/.kestal-carriers/ctl-7-0/src/x.ts"),
            ("another session", "/w", "ctl-7-12", "/w/src/x.ts", "/w/.kestal-carriers/ctl-7-12/src/x.ts"),
            ("dot segments", "/w/", "ctl-7-0", "/w/src/../y.ts", "/w/.kestal-carriers/ctl-7-0/y.ts"),
            ("repeated slashes", "//w//", "ctl-7-0", "/w//src///x.ts", "/w/.kestal-carriers/ctl-7-0/src/x.ts"),
            ("a sibling with the root as prefix", "/w", "ctl-7-0", "/w-other/x.ts", None),
            ("the root itself", "/w", "ctl-7-0", "/w", None),
            ("climbing out", "/w", "ctl-7-0", "/w/src/../../x.ts", None),
            ("root of the file system", "/", "ctl-7-0", "/a.ts", "/.kestal-carriers/ctl-7-0/a.ts"),
        ]
        for name, root, session_id, file, want in table:
            with self.subTest(name):
                self.assertEqual(Placement(root, session_id).carrier_path_for(file), want)

    def test_opens_a_tsconfig_carrier_two_levels_below_the_root_that_extends_the_workspaces_own(self) -> None:
        with tempfile.TemporaryDirectory() as root:
            os.mkdir(os.path.join(root, "with"))
            with open(os.path.join(root, "with", "tsconfig.json"), "w") as f:
                f.write("{}")
            os.makedirs(os.path.join(root, "folder-named-like-it", "tsconfig.json"))
            os.mkdir(os.path.join(root, "without"))
            table = [
                ("with", '{"compilerOptions":{"rootDirs":["../..","."]},"extends":"../../tsconfig.json","include":["**/*"]}'),
                ("folder-named-like-it", '{"compilerOptions":{"rootDirs":["../..","."]},"include":["**/*"]}'),
                ("without", '{"compilerOptions":{"rootDirs":["../..","."]},"include":["**/*"]}'),
            ]
            for workspace, text in table:
                with self.subTest(workspace):
                    p = Placement(f"{root}/{workspace}", "ctl-7-3")
                    self.assertEqual(p.folder, f"{root}/{workspace}/.kestal-carriers/ctl-7-3")
                    self.assertEqual(p.tsconfig_path, f"{root}/{workspace}/.kestal-carriers/ctl-7-3/tsconfig.json")
                    self.assertEqual(p.tsconfig_text(), text)

    def test_takes_only_a_single_folder_name_for_the_sessions_folder(self) -> None:
        table = [("ctl-1-0", True), ("x", True), ("a b%", True), ("", False), (".", False), ("..", False),
                 ("a/b", False), ("/", False), ("../..", False), ("a\0b", False)]
        for session_id, want in table:
            with self.subTest(session_id=session_id):
                self.assertEqual(is_folder_name(session_id), want)
                if not want:
                    with self.assertRaises(BadReply) as caught:
                        Placement("/w", session_id)
                    self.assertEqual(caught.exception.message,
                                     f"the shim's sessionId {json.dumps(session_id)} cannot name a carrier folder")


if __name__ == "__main__":
    unittest.main()
