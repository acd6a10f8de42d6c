"""Finding running shims. Each writes an advertisement into the control folder; scan() reads and
classifies every one there without trusting any of it, and select() picks one live shim by pid,
session key or workspace. find_shim() does both and names the folder it searched when it finds
nothing."""

from __future__ import annotations

import datetime
import enum
import json
import os
from collections.abc import Mapping, Sequence
from dataclasses import dataclass

from .advertisement import Advertisement, is_advertisement_name, pid_exists, read_advertisement
from .errors import AmbiguousShim, InvalidArgument, NoShim, RelayError, RelayIOError, Untrusted
from .session import DEFAULT_TIMEOUT, Session, check_peer, connect_unix

# Probing a socket that accepts takes no time; the bound only matters for a full backlog.
_PROBE_TIMEOUT = 1.0


class Liveness(enum.Enum):
    LIVE = "live"  # pid present, socket accepted, peer checked
    PID_GONE = "pidGone"  # the advertised pid does not exist (a shim killed without cleaning up)
    REFUSED = "refused"  # the socket refuses or is missing
    UNTRUSTED = "untrusted"  # the file or the socket's peer failed a check
    MALFORMED = "malformed"  # not a readable advertisement of this version


@dataclass(frozen=True)
class Found:
    path: str
    state: Liveness
    reason: str  # why it is not live; empty when live
    advertisement: Advertisement | None


def control_folder(explicit_dir: str | None = None, env: Mapping[str, str] = os.environ) -> str:
    """`explicit_dir` if given, else $KESTAL_RELAY_CONTROL_DIR, else $XDG_RUNTIME_DIR/kestal-relay,
    else $HOME/.cache/kestal-relay (set and non-empty each)."""
    if explicit_dir:
        return explicit_dir
    if env.get("KESTAL_RELAY_CONTROL_DIR"):
        return env["KESTAL_RELAY_CONTROL_DIR"]
    if env.get("XDG_RUNTIME_DIR"):
        return os.path.join(env["XDG_RUNTIME_DIR"], "kestal-relay")
    if env.get("HOME"):
        return os.path.join(env["HOME"], ".cache", "kestal-relay")
    raise InvalidArgument("no control folder: give one, or set KESTAL_RELAY_CONTROL_DIR, XDG_RUNTIME_DIR or HOME")


def _classify(path: str, dir_fd: int) -> Found:
    try:
        ad = read_advertisement(path, dir_fd)
    except RelayError as e:
        state = Liveness.UNTRUSTED if isinstance(e, Untrusted) else Liveness.MALFORMED
        return Found(path, state, e.message, None)
    alive = pid_exists(ad.pid)
    try:
        sock = connect_unix(ad.endpoint, _PROBE_TIMEOUT)
    except RelayError as e:
        if alive:
            return Found(path, Liveness.REFUSED, e.message, ad)
        return Found(path, Liveness.PID_GONE, f"pid {ad.pid} is gone and its socket refuses", ad)
    with sock:
        try:
            check_peer(sock, ad.pid)
        except RelayError as e:
            return Found(path, Liveness.UNTRUSTED, e.message, ad)
    return Found(path, Liveness.LIVE, "", ad)


def scan(control_dir: str) -> list[Found]:
    """Every kestal-relay-shim-*.json in `control_dir`, classified, sorted by path. A missing
    folder gives an empty list."""
    try:
        dir_fd = os.open(control_dir, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except FileNotFoundError:
        return []
    except OSError as e:
        raise RelayIOError(f"{control_dir}: {e.strerror}") from e
    try:
        names = sorted(n for n in os.listdir(dir_fd) if is_advertisement_name(n))
        return [_classify(os.path.join(control_dir, n), dir_fd) for n in names]
    finally:
        os.close(dir_fd)


def live_shims(found: Sequence[Found]) -> list[Advertisement]:
    return [f.advertisement for f in found if f.state is Liveness.LIVE and f.advertisement]


def describe(ad: Advertisement) -> str:
    """One line naming a shim: 'pid 123, session "k", started 2026-12-15T11:20:03.000000Z, <path>'."""
    seconds, micros = divmod(ad.editor_session_generation, 1_000_000)
    started = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
    return f"pid {ad.pid}, session {json.dumps(ad.session_key)}, started {started}.{micros:06d}Z, {ad.path}"


def _match_depth(roots: Sequence[str], folder: str) -> int:
    """How deep the best of these roots holds `folder`: the root's length, or -1."""
    best = -1
    for given in roots:
        root = os.path.realpath(given)
        if folder == root or folder.startswith(root if root == "/" else root + "/"):
            best = max(best, len(root))
    return best


def _workspace_depth(ad: Advertisement, folder: str, timeout: float) -> int:
    try:
        with Session.open(ad, client_name="kestal-relay-client select", timeout=timeout) as session:
            # No editor initialize yet: no workspace to match.
            if not session.status().initialized:
                return -1
            return _match_depth(session.wait_initialized().roots(), folder)
    except RelayError:
        return -1


def select(
    live: Sequence[Advertisement],
    *,
    pid: int | None = None,
    session_key: str | None = None,
    workspace: str | None = None,
    timeout: float = DEFAULT_TIMEOUT,
) -> Advertisement:
    """Exactly one live shim matching every given criterion (none given: the only live one);
    NoShim or AmbiguousShim listing the candidates otherwise. `workspace` is matched against the
    editor's rootUri and workspaceFolders (the folder itself or one inside them), which takes a
    hello with each candidate."""
    matches = [
        ad
        for ad in live
        if (pid is None or ad.pid == pid) and (session_key is None or ad.session_key == session_key)
    ]
    if workspace is not None and matches:
        folder = os.path.realpath(workspace)
        depths = [_workspace_depth(ad, folder, timeout) for ad in matches]
        deepest = max(depths)
        matches = [ad for ad, d in zip(matches, depths) if d == deepest and d >= 0]
    if len(matches) == 1:
        return matches[0]
    listing = ";".join(" " + describe(ad) for ad in (matches or live))
    if not matches:
        raise NoShim(f"no live shim matches; live shims:{listing}" if live else "no live shim")
    raise AmbiguousShim(f"{len(matches)} live shims match; choose one by pid, session key or workspace:{listing}")


def find_shim(
    *,
    control_dir: str | None = None,
    pid: int | None = None,
    session_key: str | None = None,
    workspace: str | None = None,
    timeout: float = DEFAULT_TIMEOUT,
) -> Advertisement:
    """The control folder, scanned, and one live shim selected from it."""
    folder = control_folder(control_dir)
    try:
        live = live_shims(scan(folder))
        return select(live, pid=pid, session_key=session_key, workspace=workspace, timeout=timeout)
    except NoShim as e:
        missing = "" if os.path.isdir(folder) else " (the folder does not exist)"
        rest = e.message.removeprefix("no live shim")
        raise NoShim(f"no live shim in {folder}{missing}{rest}") from None
