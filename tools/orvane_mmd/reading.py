"""A read of a whole input bounded in size and in time, which io's read() is not."""

from __future__ import annotations

import io
import os
import stat
import time
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from typing import BinaryIO, List, Optional

READ_BYTES = 1024 * 1024


class InputTooLarge(OSError):
    """An input larger than its limit: a failed read, as callers report it."""

    def __init__(self, limit: int) -> None:
        super().__init__("it is larger than the limit of %d bytes (--max-bytes, "
                         "ORVANE_MMD_MAX_BYTES)" % limit)


def read_all(stream: BinaryIO, limit: int, deadline: Optional[float] = None) -> bytes:
    """Everything that `stream` holds: InputTooLarge past `limit` bytes (an
    endless /dev/zero ends), TimeoutError past `deadline`.  Each read is one
    read(2), waited for within the deadline, so that no stream that stalls
    holds it."""
    try:
        fd = stream.fileno()
    except (AttributeError, OSError, ValueError):  # not a file (a test's stand-in)
        data = stream.read(limit + 1)
        if len(data) > limit:
            raise InputTooLarge(limit) from None
        return data
    raw = io.FileIO(fd, "rb", closefd=False)
    info = os.fstat(fd)
    # One piece for the whole of a regular file; the read after it finds the end.
    want = info.st_size + 1 if stat.S_ISREG(info.st_mode) and info.st_size else READ_BYTES
    # (A non-blocking read comes first: a FIFO that never had a writer reads
    # as empty, where select() would wait for one.)
    blocking = os.get_blocking(fd)
    parts: List[bytes] = []
    size = 0
    while True:
        left = None if deadline is None else deadline - time.monotonic()
        if left is not None and (left <= 0 or blocking and not _ready(fd, left)):
            raise TimeoutError("its end did not come in time")
        piece = raw.read(min(want, limit - size + 1))
        if piece is None:  # non-blocking, and nothing has come yet
            _ready(fd, left)
            continue
        if not piece:
            return parts[0] if len(parts) == 1 else b"".join(parts)
        size += len(piece)
        if size > limit:
            raise InputTooLarge(limit)
        parts.append(piece)
        want = READ_BYTES


def read_path(path: str, limit: int, deadline: Optional[float], block: bool = False) -> bytes:
    """The file at `path`.  (Not `block`: a FIFO without a writer reads as empty.)"""
    flags = os.O_RDONLY | (0 if block else os.O_NONBLOCK)
    with open(os.open(path, flags), "rb", buffering=0) as stream:
        return read_all(stream, limit, deadline)


def _ready(fd: int, seconds: Optional[float]) -> bool:
    import select  # (only to wait)

    return bool(select.select([fd], [], [], seconds)[0])
