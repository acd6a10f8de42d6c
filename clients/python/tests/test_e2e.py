"""The library against the shim built in this tree and the real tsgo, beside an editor session on a
copy of examples/workspace: discovery, hello, placed carriers and their answers, the shim's
refusals as exceptions, and the end of the relay. The editor meanwhile receives nothing that names
a carrier or its folder."""

from __future__ import annotations

import os
import re
import stat
import unittest

from kestal_relay_client import (
    CarrierClosed,
    CarrierClosedError,
    Disconnected,
    Fatal,
    InvalidArgument,
    InvalidParams,
    Liveness,
    Session,
    UnknownMethod,
    find_shim,
    scan,
)
from support import EditorSession, needs_shim

DRAFT = 'import { greet } from "./greet.js";\nexport const line = greet({ name: "Bo", age: "2" });\n'
FIXED = 'import { greet } from "./greet.js";\nexport const line = greet({ name: "Bo", age: 2 });\n'


@needs_shim()
class AgainstTheRealTsgo(unittest.TestCase):
    @classmethod
    def setUpClass(cls) -> None:
        cls.editor = EditorSession()
        cls.session = Session.open(find_shim(control_dir=cls.editor.control_dir, workspace=cls.editor.ws),
                                   client_name="py-e2e")

    @classmethod
    def tearDownClass(cls) -> None:
        cls.session.close()
        cls.editor.stop()
        # Nothing of the carriers reached the editor: not their folder, not a draft's name.
        for body in cls.editor.transcript:
            assert not re.search(r"\.kestal-carriers|draft|late\.ts|carrier-", body), body

    def test_1_finds_the_shim_of_the_workspace_and_completes_the_hello(self) -> None:
        self.assertEqual([(f.state, f.reason) for f in scan(self.editor.control_dir)], [(Liveness.LIVE, "")])
        s = self.session
        self.assertEqual(s.advertisement.pid, self.editor.proc.pid)
        self.assertEqual(s.hello.protocol, 2)
        self.assertEqual(s.hello.capabilities, ["carrierInjection", "apiSession", "waitInitialized", "featureRequests"])
        self.assertRegex(s.hello.session_id, rf"^ctl-{self.editor.proc.pid}-\d+$")
        self.assertEqual(s.hello.wire_pin, s.advertisement.wire_pin)

    def test_2_answers_about_a_placed_draft_as_tsgo_would_about_the_real_file(self) -> None:
        ws = self.editor.ws
        with self.session.open_carrier(DRAFT, f"{ws}/src/draft.ts") as draft:
            self.assertEqual(draft.uri, f"file://{ws}/.kestal-carriers/{self.session.hello.session_id}/src/draft.ts")
            self.assertEqual(self.session.status().open_carriers, 2)  # the draft and its folder's tsconfig
            self.assertEqual(draft.hover(1, 14), {
                "contents": {"kind": "plaintext", "value": "const line: string"},
                "range": {"end": {"character": 17, "line": 1}, "start": {"character": 13, "line": 1}},
            })
            self.assertEqual(draft.diagnostics(), {"items": [{
                "code": 2322, "message": "Type 'string' is not assignable to type 'number'.",
                "range": {"end": {"character": 43, "line": 1}, "start": {"character": 40, "line": 1}},
                "severity": 1, "source": "ts"}], "kind": "full"})
            self.assertEqual(draft.definition(1, 21), [{
                "range": {"end": {"character": 21, "line": 5}, "start": {"character": 16, "line": 5}},
                "uri": f"file://{ws}/src/greet.ts"}])
            draft.change(FIXED)
            self.assertEqual(draft.version, 2)
            self.assertEqual(draft.diagnostics(), {"items": [], "kind": "full"})
        self.assertTrue(draft.is_closed)
        self.assertEqual(self.session.status().open_carriers, 0)

    def test_3_lets_two_sessions_draft_the_same_workspace_file_at_once_each_in_a_folder_of_its_own(self) -> None:
        ws = self.editor.ws
        with Session.open(self.session.advertisement, client_name="py-e2e second") as second:
            ids = (self.session.hello.session_id, second.hello.session_id)
            self.assertNotEqual(ids[0], ids[1])
            with self.session.open_carrier(DRAFT, f"{ws}/src/draft.ts") as mine, \
                    second.open_carrier(FIXED, f"{ws}/src/draft.ts") as theirs:
                self.assertEqual((mine.uri, theirs.uri), (f"file://{ws}/.kestal-carriers/{ids[0]}/src/draft.ts",
                                                          f"file://{ws}/.kestal-carriers/{ids[1]}/src/draft.ts"))
                # Each connection holds its own draft and its own folder's tsconfig.
                self.assertEqual((self.session.status().open_carriers, second.status().open_carriers), (2, 2))
                # Each answer is about its own text, and both resolve the workspace's files.
                self.assertEqual([d["code"] for d in mine.diagnostics()["items"]], [2322])
                self.assertEqual(theirs.diagnostics(), {"items": [], "kind": "full"})
                greet = [{"range": {"end": {"character": 21, "line": 5}, "start": {"character": 16, "line": 5}},
                          "uri": f"file://{ws}/src/greet.ts"}]
                self.assertEqual(mine.definition(1, 21), greet)
                self.assertEqual(theirs.definition(1, 21), greet)
                # One closing leaves the other working.
                theirs.close()
                self.assertEqual([d["code"] for d in mine.diagnostics()["items"]], [2322])
            self.assertEqual((self.session.status().open_carriers, second.status().open_carriers), (0, 0))

    def test_4_raises_the_shims_refusals_by_kind(self) -> None:
        ws = self.editor.ws
        main = f"file://{ws}/src/main.ts"
        self.editor.notify("textDocument/didOpen", {"textDocument": {
            "uri": main, "languageId": "typescript", "version": 1, "text": "export {};\n"}})
        # Answered only after the relay has read the didOpen before it.
        self.editor.request("textDocument/hover", {"textDocument": {"uri": main}, "position": {"line": 0, "character": 0}})
        s = self.session
        cases = [
            ("a change of a document this session did not open",
             lambda: s.carrier_did_change_synced(f"file://{ws}/src/greet.ts", 2, ""), InvalidParams,
             f'carrier params: uri "file://{ws}/src/greet.ts" is not a carrier opened on this connection'),
            ("a carrier at a URI that names no file", lambda: s.open_carrier("", uri="file://"), InvalidParams,
             'carrier params: uri "file://" names no file'),
            ("a carrier at the URI of a document the editor has open", lambda: s.open_carrier("", uri=main),
             InvalidParams, f'carrier params: uri "{main}" is a document the editor has open'),
            ("a method the shim does not know", lambda: s.call("kestal/nothing"), UnknownMethod,
             'unknown control method "kestal/nothing"'),
            ("a file outside every workspace folder", lambda: s.open_carrier("", "/elsewhere/x.ts"), InvalidArgument,
             "/elsewhere/x.ts is not inside a workspace folder of this editor session"),
        ]
        for name, call, kind, message in cases:
            with self.subTest(name):
                with self.assertRaises(kind) as caught:
                    call()
                self.assertEqual(caught.exception.message, message)
        self.assertEqual(s.status().open_carriers, 0)

    def test_5_hands_out_tsgos_api_pipe_with_the_exact_wire_pin(self) -> None:
        api = self.session.initialize_api_session()
        self.assertEqual(api.handle_kind, "integer")
        self.assertTrue(stat.S_ISSOCK(os.lstat(api.socket_path).st_mode))
        self.assertEqual(api.wire_pin, self.session.hello.wire_pin)

    def test_6_reports_the_end_of_the_relay_and_closes_its_carriers(self) -> None:
        other = Session.open(self.session.advertisement, client_name="py-e2e fatal")
        self.addCleanup(other.close)
        draft = other.open_carrier(DRAFT, f"{self.editor.ws}/src/late.ts")
        self.assertEqual(self.editor.stop(), 0)
        notice = other.next_notification(30)
        self.assertEqual(notice, Fatal("kestal/fatal", {"detail": "relay stopped pumping", "reason": "relayDeath"},
                                       "relayDeath", "relay stopped pumping"))
        with self.assertRaises(Disconnected):
            while True:
                other.next_notification(30)
        self.assertEqual(draft.close_reason, "sessionClosed")
        with self.assertRaises(Disconnected):
            draft.hover(0, 0)
        draft.close()  # nothing to do, and no error


@needs_shim()
class WhenTheEditorOpensACarriersDocument(unittest.TestCase):
    """A session of its own: here the editor opens documents under the carriers' folder itself."""

    def setUp(self) -> None:
        self.editor = EditorSession()
        self.addCleanup(self.editor.stop)
        shim = find_shim(control_dir=self.editor.control_dir)
        self.session = Session.open(shim, client_name="py-e2e owner")
        self.addCleanup(self.session.close)
        self.other = Session.open(shim, client_name="py-e2e other")
        self.addCleanup(self.other.close)

    def test_the_shim_closes_the_carrier_and_tells_its_session(self) -> None:
        draft = self.session.open_carrier(DRAFT, f"{self.editor.ws}/src/opened.ts")
        self.editor.notify("textDocument/didOpen", {"textDocument": {
            "uri": draft.uri, "languageId": "typescript", "version": 1, "text": DRAFT}})
        notice = self.session.next_notification(30)
        self.assertEqual(notice, CarrierClosed("kestal/carrierClosed", {"reason": "editorOpened", "uri": draft.uri},
                                               draft.uri, "editorOpened", draft))
        self.assertEqual((draft.is_closed, draft.close_reason), (True, "editorOpened"))
        for call in (lambda: draft.hover(1, 14), lambda: draft.change(FIXED)):
            with self.assertRaises(CarrierClosedError) as caught:
                call()
            self.assertEqual(caught.exception.message,
                             f"carrier {draft.uri} was closed by the shim: the editor opened that document")
        # The folder's tsconfig carrier went with its only carrier.
        self.assertEqual(self.session.status().open_carriers, 0)
        draft.close()  # nothing to do, and no error
        self.assertEqual(self.session.status().open_carriers, 0)

    def test_refuses_another_connections_carrier_and_every_other_spelling_of_a_file(self) -> None:
        mine = self.session.open_carrier("export {};\n", f"{self.editor.ws}/src/mine.ts")
        base = f"file://{self.editor.ws}/.kestal-carriers"
        cases = [
            ("another connection's carrier", self.other, mine.uri, "is a carrier of another connection"),
            ("a query", self.session, f"{base}/a.ts?x=1", "has a query or fragment"),
            ("a fragment", self.session, f"{base}/a.ts#top", "has a query or fragment"),
            ("a dot segment", self.session, f"{base}/./a.ts", 'has a "." or ".." segment'),
            ("a dot-dot segment", self.session, f"{base}/src/../a.ts", 'has a "." or ".." segment'),
            ("an empty segment", self.session, f"{base}//a.ts", "has an empty segment"),
            ("a folder", self.session, f"{base}/src/", "names no file"),
        ]
        for name, session, uri, why in cases:
            with self.subTest(name):
                with self.assertRaises(InvalidParams) as caught:
                    session.open_carrier("", uri=uri)
                self.assertEqual((caught.exception.server_code, caught.exception.message),
                                 (-32013, f'carrier params: uri "{uri}" {why}'))
        mine.close()
        self.assertEqual(self.session.status().open_carriers, 0)


if __name__ == "__main__":
    unittest.main()
