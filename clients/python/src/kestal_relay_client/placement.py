"""Where carriers go, by the rule that keeps them out of the editor's project: each connection's
carriers live in a folder of their own, ".kestal-carriers/<session id>" at the workspace root (the
shim keeps a carrier one connection's, so two companions must never share a URI), whose
tsconfig.json is opened first as a carrier of its own (nothing is written to disk). A carrier
standing for a workspace file sits at the same relative place in that folder; the folder's tsconfig
merges both roots, so its relative imports resolve as they would in the file itself.

Carrier URIs are built so that the shim never refuses their form: an absolute, normalised path (no
".", ".." or empty segment, no trailing slash) naming a file, every byte other than unreserved
characters and "/" percent-encoded (so no "?" or "#" starts a query or fragment). The same path
always gives the same spelling, which the shim needs for changes and closes."""

from __future__ import annotations

import json
import os
import posixpath
import re
from urllib.parse import unquote_to_bytes

from .errors import BadReply, InvalidArgument

CARRIER_FOLDER_NAME = ".kestal-carriers"
_TSCONFIG_NAME = "tsconfig.json"
_UNRESERVED = frozenset(b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~/")
_FILE_URI = re.compile(r"file://([^/]*)(/.*)?", re.IGNORECASE | re.DOTALL)

_LANGUAGE_IDS = (
    (".tsx", "typescriptreact"),
    (".jsx", "javascriptreact"),
    (".ts", "typescript"),
    (".mts", "typescript"),
    (".cts", "typescript"),
    (".js", "javascript"),
    (".mjs", "javascript"),
    (".cjs", "javascript"),
    (".json", "json"),
)


def normal_path(path: str) -> str:
    """An absolute path without ".", ".." or empty segments or a trailing slash; relative paths
    are taken from the current folder."""
    out = posixpath.normpath(posixpath.join(os.getcwd(), path))
    # POSIX keeps a leading "//" as it is; a URI would read it as an empty segment.
    return "/" + out.lstrip("/")


def file_uri(path: str) -> str:
    """"file://" and the normalised path, percent-encoded where a URI needs it."""
    p = normal_path(path)
    if p == "/":
        raise InvalidArgument(f"{path!r} names no file")
    return "file://" + "".join(chr(b) if b in _UNRESERVED else "%%%02X" % b for b in p.encode())


def path_of_file_uri(uri: str) -> str | None:
    """The local path of a file URI ("file:///a", "file://localhost/a"), escapes decoded; None for
    another scheme or a remote authority. Escapes that do not decode to UTF-8 stay as written."""
    m = _FILE_URI.fullmatch(uri)
    if not m or m.group(1).lower() not in ("", "localhost"):
        return None
    path = m.group(2) or "/"
    try:
        return unquote_to_bytes(path).decode("utf-8")
    except UnicodeDecodeError:
        return path


def language_id_for(path: str) -> str:
    """The languageId for a file name, by extension; "typescript" when unknown."""
    for suffix, language_id in _LANGUAGE_IDS:
        if path.endswith(suffix):
            return language_id
    return "typescript"


def is_folder_name(session_id: str) -> bool:
    """Whether a session id can name the carriers' folder: one path segment, not "." or "..", so
    that the folder sits exactly two levels below the root, where its tsconfig's "../.." points."""
    return session_id not in ("", ".", "..") and "/" not in session_id and "\0" not in session_id


class Placement:
    """The placement rule for the carriers of one connection in one workspace root. Pure, apart
    from looking whether the root has a tsconfig.json. `session_id` is the sessionId of the
    connection's hello result."""

    def __init__(self, workspace_root: str, session_id: str) -> None:
        if not is_folder_name(session_id):
            raise BadReply(f"the shim's sessionId {json.dumps(session_id)} cannot name a carrier folder")
        self.root = normal_path(workspace_root)
        self.session_id = session_id

    @property
    def folder(self) -> str:
        """<root>/.kestal-carriers/<session id>"""
        return posixpath.join(self.root, CARRIER_FOLDER_NAME, self.session_id)

    @property
    def tsconfig_path(self) -> str:
        return posixpath.join(self.folder, _TSCONFIG_NAME)

    def tsconfig_text(self) -> str:
        """Members in name order, compact, as the other clients write it."""
        # The folder is two levels below the root.
        config: dict[str, object] = {"compilerOptions": {"rootDirs": ["../..", "."]}, "include": ["**/*"]}
        if os.path.isfile(posixpath.join(self.root, _TSCONFIG_NAME)):
            config["extends"] = "../../" + _TSCONFIG_NAME
        return json.dumps(config, separators=(",", ":"), sort_keys=True)

    def carrier_path_for(self, workspace_file: str) -> str | None:
        """The carrier path for a workspace file inside the root; None for one outside it."""
        file = normal_path(workspace_file)
        prefix = "/" if self.root == "/" else self.root + "/"
        if not file.startswith(prefix) or file == prefix:
            return None
        return posixpath.join(self.folder, file[len(prefix):])
