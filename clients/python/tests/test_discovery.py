"""Discovery and the trust checks, on records and sockets made on the spot."""

from __future__ import annotations

import os
import subprocess
import tempfile
import unittest

from kestal_relay_client import (
    AmbiguousShim,
    InvalidArgument,
    Liveness,
    NoShim,
    Untrusted,
    control_folder,
    find_shim,
    read_advertisement,
    scan,
    select,
)
from kestal_relay_client.advertisement import pid_exists
from support import FakeShim, shim_like

AS_ROOT = os.geteuid() == 0


def read_bytes(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def dead_pid() -> int:
    return int(subprocess.run(["/bin/sh", "-c", "echo $$"], capture_output=True, text=True, check=True).stdout)


class ControlFolder(unittest.TestCase):
    def test_comes_from_the_argument_the_variable_the_runtime_folder_then_home(self) -> None:
        full = {"KESTAL_RELAY_CONTROL_DIR": "/env", "XDG_RUNTIME_DIR": "/run/u", "HOME": "/h"}
        table = [
            ("/given", full, "/given"),
            (None, full, "/env"),
            (None, {**full, "KESTAL_RELAY_CONTROL_DIR": ""}, "/run/u/kestal-relay"),
            (None, {"XDG_RUNTIME_DIR": "", "HOME": "/h"}, "/h/.cache/kestal-relay"),
        ]
        for given, env, want in table:
            with self.subTest(given=given, env=env):
                self.assertEqual(control_folder(given, env), want)
        with self.assertRaises(InvalidArgument):
            control_folder(None, {})

    def test_names_the_folder_it_searched_when_no_shim_is_there(self) -> None:
        with tempfile.TemporaryDirectory() as folder:
            missing = os.path.join(folder, "none")
            with self.assertRaises(NoShim) as caught:
                find_shim(control_dir=missing)
            self.assertEqual(caught.exception.message, f"no live shim in {missing} (the folder does not exist)")
            with self.assertRaises(NoShim) as caught:
                find_shim(control_dir=folder)
            self.assertEqual(caught.exception.message, f"no live shim in {folder}")


class Scan(unittest.TestCase):
    def test_tells_a_live_shim_from_stale_malformed_and_untrusted_records(self) -> None:
        fake = FakeShim(shim_like("/w"))
        self.addCleanup(fake.stop)
        folder = fake.control_dir
        with open(fake.advertisement_path) as f:
            text = f.read()

        def copy(name: str, changes: dict[str, str], mode: int = 0o600) -> None:
            path = os.path.join(folder, name)
            changed = text
            for old, new in changes.items():
                changed = changed.replace(old, new)
            with open(path, "w") as out:
                out.write(changed)
            os.chmod(path, mode)

        dead = dead_pid()
        # A shim killed with SIGKILL: its pid gone, its socket left behind without a listener.
        copy("kestal-relay-shim-a-1.json", {f'"pid": {os.getpid()}': f'"pid": {dead}', "s.sock": "gone.sock"})
        copy("kestal-relay-shim-b-1.json", {'"nonce": "': '"nonce": "X'})
        copy("kestal-relay-shim-c-1.json", {}, 0o644)
        os.symlink(fake.advertisement_path, os.path.join(folder, "kestal-relay-shim-d-1.json"))
        copy(".kestal-relay-shim-e-1.json.tmp", {})
        found = [(os.path.basename(f.path), f.state, f.reason.replace(folder, "<dir>")) for f in scan(folder)]
        self.assertEqual(found, [
            ("kestal-relay-shim-a-1.json", Liveness.PID_GONE, f"pid {dead} is gone and its socket refuses"),
            ("kestal-relay-shim-b-1.json", Liveness.MALFORMED,
             "<dir>/kestal-relay-shim-b-1.json: the nonce is not 64 lowercase hex digits"),
            ("kestal-relay-shim-c-1.json", Liveness.UNTRUSTED, "<dir>/kestal-relay-shim-c-1.json: mode 0644, not 0600"),
            ("kestal-relay-shim-d-1.json", Liveness.UNTRUSTED, "<dir>/kestal-relay-shim-d-1.json: is a symbolic link"),
            (os.path.basename(fake.advertisement_path), Liveness.LIVE, ""),
        ])
        live = find_shim(control_dir=folder, workspace="/w/src")
        self.assertEqual(live.pid, os.getpid())
        other = live.__class__(**{**live.__dict__, "pid": 1})
        self.assertEqual(select([live, other], pid=1).pid, 1)
        with self.assertRaises(AmbiguousShim) as caught:
            select([live, other])
        self.assertRegex(caught.exception.message, r'^2 live shims match; choose one by pid, session key or workspace:'
                                                   r' pid \d+, session "k", started 2026-12-15T')


class TrustChecks(unittest.TestCase):
    def test_reads_a_record_only_from_a_private_regular_file_of_this_user(self) -> None:
        folder = tempfile.mkdtemp()
        self.addCleanup(subprocess.run, ["rm", "-rf", folder])

        def file(name: str, mode: int, text: str = "{}") -> str:
            path = os.path.join(folder, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, mode)
            return path

        def link() -> str:
            os.symlink(file("c", 0o600), os.path.join(folder, "c-link"))
            return os.path.join(folder, "c-link")

        def fifo() -> str:
            os.mkfifo(os.path.join(folder, "d"), 0o600)
            return os.path.join(folder, "d")

        def subfolder() -> str:
            os.mkdir(os.path.join(folder, "e"), 0o600)
            return os.path.join(folder, "e")

        def foreign() -> str:
            path = file("g", 0o600)
            os.chown(path, 12345, 12345)
            return path

        cases = [
            ("group-readable", lambda: file("a", 0o640), "mode 0640, not 0600"),
            ("executable", lambda: file("b", 0o700), "mode 0700, not 0600"),
            ("a link to a good file", link, "is a symbolic link"),
            ("a FIFO, which must not block the read", fifo, "not a regular file"),
            ("a folder", subfolder, "not a regular file"),
            ("too large", lambda: file("f", 0o600, " " * (64 * 1024 + 1)), "too large for an advertisement"),
        ]
        if AS_ROOT:
            cases.append(("another user's", foreign, "owned by uid 12345"))
        for name, make, why in cases:
            with self.subTest(name):
                path = make()
                with self.assertRaises(Untrusted) as caught:
                    read_advertisement(path)
                self.assertEqual(caught.exception.message, f"{path}: {why}")

    def test_counts_a_zombie_as_gone(self) -> None:
        self.assertTrue(pid_exists(os.getpid()))
        self.assertFalse(pid_exists(dead_pid()))
        # The shell's background child outlives the shell, which turns into a sleep that never
        # reaps it.
        parent = subprocess.Popen(["/bin/sh", "-c", "sleep 1 & echo $!; exec sleep 30"], stdout=subprocess.PIPE, text=True)
        self.addCleanup(parent.wait)
        self.addCleanup(parent.kill)
        assert parent.stdout
        with parent.stdout:
            zombie = int(parent.stdout.readline())
        while b") Z " not in read_bytes(f"/proc/{zombie}/stat"):
            os.sched_yield()
        self.assertFalse(pid_exists(zombie))


if __name__ == "__main__":
    unittest.main()
