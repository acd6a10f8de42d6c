"""The session against a scripted peer: what a real shim sends only at awkward moments
(notifications between replies, carriers closed under the companion, refusals, late replies, a
broken frame) and the checks of the peer and the record."""

from __future__ import annotations

import threading
import unittest
from typing import Any

from kestal_relay_client import (
    BadReply,
    CarrierClosed,
    CarrierClosedError,
    Disconnected,
    Fatal,
    InvalidParams,
    NonceMismatch,
    OperationFailed,
    ProtocolMismatch,
    RelayTimeout,
    Session,
    ShimError,
    Untrusted,
    read_advertisement,
)
from support import NONCE, REAL_TSGO_HASH, WIRE_PIN, FakeShim, notification, refuse, reply, shim_like

ROOT = "/w/ws"


class Scripted(unittest.TestCase):
    def connect(self, overrides: dict[str, Any] | None = None, **advertisement: Any) -> tuple[FakeShim, Session]:
        fake = FakeShim(shim_like(ROOT, overrides), advertisement)
        self.addCleanup(fake.stop)
        session = Session.open(read_advertisement(fake.advertisement_path), client_name="scripted")
        self.addCleanup(session.close)
        return fake, session

    def test_reads_the_64_bit_members_exactly(self) -> None:
        _, s = self.connect()
        self.assertEqual(s.advertisement.wire_pin, 11805060530710887257)
        self.assertEqual(s.advertisement.real_tsgo_hash, REAL_TSGO_HASH)
        self.assertEqual(s.hello.wire_pin, WIRE_PIN)
        self.assertEqual(s.initialize_api_session().wire_pin, 11805060530710887257)

    def test_reports_a_refused_hello_by_its_kind(self) -> None:
        for code, kind in [(-32011, NonceMismatch), (-32010, ProtocolMismatch), (-32099, ShimError)]:
            with self.subTest(code):
                fake = FakeShim(lambda r, _p, code=code: [refuse(r, code, "no")])
                self.addCleanup(fake.stop)
                with self.assertRaises(kind) as caught:
                    Session.open(read_advertisement(fake.advertisement_path))
                self.assertEqual((caught.exception.server_code, caught.exception.message), (code, "no"))
                self.assertEqual(fake.received, [{"id": 1, "jsonrpc": "2.0", "method": "kestal/hello", "params": {
                    "client": "kestal-relay-client", "nonce": NONCE, "protocol": 2}}])

    def test_does_not_connect_to_a_shim_of_another_protocol(self) -> None:
        fake = FakeShim(shim_like(ROOT), {"protocol": 3})
        self.addCleanup(fake.stop)
        with self.assertRaises(ProtocolMismatch) as caught:
            Session.open(read_advertisement(fake.advertisement_path))
        self.assertIsNone(caught.exception.server_code)
        self.assertEqual(fake.received, [])

    def test_sends_no_nonce_to_a_peer_that_is_not_the_advertised_pid(self) -> None:
        fake = FakeShim(shim_like(ROOT), {"pid": 1})
        self.addCleanup(fake.stop)
        with self.assertRaises(Untrusted) as caught:
            Session.open(read_advertisement(fake.advertisement_path))
        self.assertRegex(caught.exception.message, r"^the socket's peer is pid \d+, not the advertised pid 1$")
        self.assertEqual(fake.received, [])

    def test_places_carriers_under_one_tsconfig_carrier_opened_first_and_closed_last(self) -> None:
        fake, s = self.connect()
        a = s.open_carrier("a", f"{ROOT}/src/a.ts")
        b = s.open_carrier("b", f"{ROOT}/b.tsx")
        a.close()
        b.close()
        calls = [f"{r['method']} {r['params']['uri']}" for r in fake.received if r["method"].startswith("kestal/carrier")]
        self.assertEqual(calls, [
            "kestal/carrierDidOpenSynced file:///w/ws/.kestal-carriers/ctl-1-0/tsconfig.json",
            "kestal/carrierDidOpenSynced file:///w/ws/.kestal-carriers/ctl-1-0/src/a.ts",
            "kestal/carrierDidOpenSynced file:///w/ws/.kestal-carriers/ctl-1-0/b.tsx",
            "kestal/carrierDidClose file:///w/ws/.kestal-carriers/ctl-1-0/src/a.ts",
            "kestal/carrierDidClose file:///w/ws/.kestal-carriers/ctl-1-0/b.tsx",
            "kestal/carrierDidClose file:///w/ws/.kestal-carriers/ctl-1-0/tsconfig.json",
        ])
        self.assertEqual(fake.received[2]["params"], {
            "languageId": "json",
            # /w/ws has no tsconfig.json here, so nothing is extended.
            "text": '{"compilerOptions":{"rootDirs":["../..","."]},"include":["**/*"]}',
            "uri": "file:///w/ws/.kestal-carriers/ctl-1-0/tsconfig.json",
            "version": 1,
        })
        self.assertEqual(fake.received[4]["params"]["languageId"], "typescriptreact")

    def test_places_nothing_when_the_hellos_session_id_cannot_name_the_carriers_folder(self) -> None:
        for session_id in ("", "..", "ctl/1"):
            with self.subTest(session_id=session_id):
                def hello(r: dict[str, Any], peer: FakeShim, session_id: str = session_id) -> list[Any]:
                    return [reply(r, {"capabilities": [], "editorSessionGeneration": 1, "protocol": 2,
                                      "sessionId": session_id, "wirePin": 1})]

                fake, s = self.connect({"kestal/hello": hello})
                with self.assertRaises(BadReply) as caught:
                    s.open_carrier("a", f"{ROOT}/a.ts")
                self.assertEqual(caught.exception.message,
                                 f'the shim\'s sessionId "{session_id}" cannot name a carrier folder')
                self.assertEqual([r["method"] for r in fake.received], ["kestal/hello", "kestal/waitInitialized"])

    def test_opens_the_folders_tsconfig_carrier_again_after_its_open_failed(self) -> None:
        failures = [1]

        def open_(r: dict[str, Any], peer: FakeShim) -> list[Any]:
            if r["params"]["uri"].endswith("/tsconfig.json") and failures[0] > 0:
                failures[0] -= 1
                return [refuse(r, -32014, "carrier didOpenSynced failed: Closed")]
            return shim_like(ROOT)(r, peer)

        fake, s = self.connect({"kestal/carrierDidOpenSynced": open_})
        with self.assertRaises(OperationFailed):
            s.open_carrier("a", f"{ROOT}/a.ts")
        s.open_carrier("c", f"{ROOT}/c.ts").close()
        self.assertEqual([r["params"]["uri"] for r in fake.received if r["method"].startswith("kestal/carrier")], [
            "file:///w/ws/.kestal-carriers/ctl-1-0/tsconfig.json",
            "file:///w/ws/.kestal-carriers/ctl-1-0/tsconfig.json",
            "file:///w/ws/.kestal-carriers/ctl-1-0/c.ts",
            "file:///w/ws/.kestal-carriers/ctl-1-0/c.ts",
            "file:///w/ws/.kestal-carriers/ctl-1-0/tsconfig.json",
        ])

    def test_knows_a_carrier_the_shim_closed_and_refuses_its_operations_without_sending(self) -> None:
        fake, s = self.connect()
        placed = s.open_carrier("x", f"{ROOT}/src/a.ts")
        given = s.open_carrier("y", uri="file:///w/elsewhere/b.ts")
        seen: list[Any] = []
        s.on_notification(seen.append)
        before = len(fake.received)
        fake.push(notification("kestal/carrierClosed", {"reason": "editorOpened", "uri": placed.uri}))
        # The notification arrives while this call waits for its reply.
        self.assertIsNone(given.hover(0, 0))
        self.assertEqual(len(seen), 1)
        event = seen[0]
        self.assertIsInstance(event, CarrierClosed)
        self.assertIs(event.carrier, placed)
        self.assertEqual((event.uri, event.reason), (placed.uri, "editorOpened"))
        self.assertEqual((placed.is_closed, placed.close_reason, given.is_closed), (True, "editorOpened", False))
        message = "carrier file:///w/ws/.kestal-carriers/ctl-1-0/src/a.ts was closed by the shim: the editor opened that document"
        for call in (lambda: placed.hover(0, 0), lambda: placed.change("z"), placed.diagnostics):
            with self.assertRaises(CarrierClosedError) as caught:
                call()
            self.assertEqual(caught.exception.message, message)
        placed.close()
        s.status()
        # The hover went out, then the folder's tsconfig carrier, as its last carrier was gone.
        self.assertEqual([(r["method"], r.get("params", {}).get("uri")) for r in fake.received[before:]], [
            ("kestal/featureRequest", None),
            ("kestal/carrierDidClose", "file:///w/ws/.kestal-carriers/ctl-1-0/tsconfig.json"),
            ("kestal/status", None),
        ])

    def test_takes_a_refused_close_as_done_when_the_shim_closed_the_carrier_meanwhile(self) -> None:
        def close(r: dict[str, Any], _peer: FakeShim) -> list[Any]:
            uri = r["params"]["uri"]
            return [notification("kestal/carrierClosed", {"reason": "editorOpened", "uri": uri}),
                    refuse(r, -32013, f'carrier params: uri "{uri}" is not a carrier opened on this connection')]

        _, s = self.connect({"kestal/carrierDidClose": close})
        carrier = s.open_carrier("x", uri="file:///w/elsewhere/b.ts")
        carrier.close()
        self.assertEqual(carrier.close_reason, "editorOpened")

    def test_passes_the_shims_refusals_of_carrier_uris_through(self) -> None:
        refusals = iter([
            'carrier params: uri "file:///w/a.ts" is a carrier of another connection',
            'carrier params: uri "file:///w/a.ts?x" has a query or fragment',
            'carrier params: uri "file:///w/./a.ts" has a "." or ".." segment',
            'carrier params: uri "file:///w//a.ts" has an empty segment',
            'carrier params: uri "file:///" names no file',
        ])
        texts: list[str] = []

        def open_(r: dict[str, Any], _peer: FakeShim) -> list[Any]:
            texts.append(next(refusals))
            return [refuse(r, -32013, texts[-1])]

        _, s = self.connect({"kestal/carrierDidOpenSynced": open_})
        # The same URI each time: a refused open leaves no claim on it behind.
        for _ in range(5):
            with self.assertRaises(InvalidParams) as caught:
                s.open_carrier("", uri="file:///w/a.ts")
            self.assertEqual((caught.exception.server_code, caught.exception.message), (-32013, texts[-1]))

    def test_keeps_fatal_read_between_replies_then_fails_calls_when_the_shim_hangs_up(self) -> None:
        held = threading.Event()

        def status(r: dict[str, Any], _peer: FakeShim) -> list[Any]:
            return [notification("kestal/fatal", {"detail": "relay stopped pumping", "reason": "relayDeath"}),
                    reply(r, {"apiSessionActive": False, "helloCompleted": True, "initialized": True,
                              "openCarriers": 0, "protocol": 2})]

        def wait(_r: dict[str, Any], peer: FakeShim) -> list[Any]:
            held.set()
            peer.hang_up()
            return []

        _, s = self.connect({"kestal/status": status, "kestal/waitInitialized": wait})
        self.assertTrue(s.status().initialized)
        self.assertEqual(s.fatal, Fatal("kestal/fatal", {"detail": "relay stopped pumping", "reason": "relayDeath"},
                                        "relayDeath", "relay stopped pumping"))
        self.assertIs(s.next_notification(0), s.fatal)
        with self.assertRaises(Disconnected) as caught:
            s.wait_initialized()
        self.assertEqual(caught.exception.message, "kestal/waitInitialized: the shim closed the connection"
                                                   " after kestal/fatal (relayDeath: relay stopped pumping)")
        self.assertTrue(s.closed)
        with self.assertRaises(Disconnected):
            s.next_notification(0)

    def test_drops_a_late_reply_after_a_timeout_and_goes_on(self) -> None:
        slow: list[dict[str, Any]] = []

        def status(r: dict[str, Any], _peer: FakeShim) -> list[Any]:
            # The slow call's reply comes in just before this one's.
            return [reply(slow[0], "late"), reply(r, {"apiSessionActive": False, "helloCompleted": True,
                                                      "initialized": False, "openCarriers": 7, "protocol": 2})]

        _, s = self.connect({"kestal/slow": lambda r, _p: slow.append(r) or [], "kestal/status": status})
        with self.assertRaises(RelayTimeout) as caught:
            s.call("kestal/slow", timeout=0.001)
        self.assertEqual(caught.exception.message, "kestal/slow got no reply within 0.001 s")
        self.assertEqual(s.status().open_carriers, 7)

    def test_ends_the_session_when_a_request_cannot_be_written_in_time(self) -> None:
        stop_reading = threading.Event()
        self.addCleanup(stop_reading.set)
        _, s = self.connect({"kestal/block": lambda _r, _p: stop_reading.wait() and []})
        with self.assertRaises(RelayTimeout):
            s.call("kestal/block", timeout=0.001)
        # The peer reads no more; a text larger than the socket's buffers cannot go out whole.
        s.timeout = 0.05
        with self.assertRaises(RelayTimeout) as caught:
            s.carrier_did_open_synced("file:///w/a.ts", "typescript", 1, "x" * (16 << 20))
        self.assertEqual(caught.exception.message,
                         "kestal/carrierDidOpenSynced: a request could not be written whole in time")
        self.assertTrue(s.closed)

    def test_ends_the_session_on_a_frame_it_cannot_read(self) -> None:
        _, s = self.connect({"kestal/status": lambda _r, _p: ["not json"]})
        with self.assertRaises(BadReply) as caught:
            s.status()
        self.assertEqual(caught.exception.message, "kestal/status: a frame from the shim that is not JSON")
        self.assertTrue(s.closed)


if __name__ == "__main__":
    unittest.main()
