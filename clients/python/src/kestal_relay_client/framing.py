"""Content-Length framing of the control socket. The reader is fed whatever the socket delivers
and hands out whole bodies, so the outcome never depends on how the bytes were chunked."""

from __future__ import annotations

import re

# The shim closes a connection over a larger frame; a reply that large is not one of ours.
MAX_FRAME_BYTES = 64 * 1024 * 1024
_MAX_HEADER_BYTES = 64 * 1024
_HEADER_END = b"\r\n\r\n"
_DIGITS = re.compile(rb"\d{1,10}")


class FrameError(ValueError):
    """Bytes that are not a frame; the stream cannot be read past them."""


def encode_frame(body: bytes) -> bytes:
    return b"Content-Length: %d\r\n\r\n" % len(body) + body


class FrameReader:
    def __init__(self) -> None:
        self._buffer = bytearray()
        self._body_length: int | None = None

    def push(self, chunk: bytes) -> None:
        self._buffer += chunk

    def next(self) -> bytes | None:
        """The next whole body, or None until more bytes arrive."""
        if self._body_length is None:
            end = self._buffer.find(_HEADER_END)
            if end < 0:
                if len(self._buffer) > _MAX_HEADER_BYTES:
                    raise FrameError(f"a frame header longer than {_MAX_HEADER_BYTES} bytes")
                return None
            self._body_length = _content_length(bytes(self._buffer[:end]))
            del self._buffer[: end + len(_HEADER_END)]
        if len(self._buffer) < self._body_length:
            return None
        body = bytes(self._buffer[: self._body_length])
        del self._buffer[: self._body_length]
        self._body_length = None
        return body


def _content_length(header: bytes) -> int:
    for line in header.split(b"\r\n"):
        name, colon, value = line.partition(b":")
        if not colon or name.strip().lower() != b"content-length":
            continue
        value = value.strip()
        if not _DIGITS.fullmatch(value):
            raise FrameError(f"a Content-Length that is not a number: {value.decode('latin-1')!r}")
        n = int(value)
        if n > MAX_FRAME_BYTES:
            raise FrameError(f"a frame of {n} bytes, more than {MAX_FRAME_BYTES}")
        return n
    raise FrameError("a frame header without Content-Length")
