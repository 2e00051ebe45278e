"""A read of a whole input bounded in size and in time: an endless input
(/dev/zero) ends at its size limit, a FIFO whose writer stalls at the
deadline.  (io's read() has neither bound.)"""

from __future__ import annotations

import select
import time
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from typing import BinaryIO, Optional

READ_BYTES = 1024 * 1024


class InputTooLarge(OSError):
    """An input larger than its limit; a failed read, as its callers report
    one."""

    def __init__(self, limit: int) -> None:
        super().__init__("it is larger than the limit of %d bytes (--max-bytes, "
                         "ORVANE_MMD_MAX_BYTES)" % limit)


def read_all(stream: BinaryIO, limit: int, deadline: Optional[float] = None) -> bytes:
    """Everything that `stream` holds: InputTooLarge once more than `limit`
    bytes came, so that an endless input (/dev/zero) ends.  A non-blocking
    stream is waited for, at most `timeout` seconds in all where one is
    given (then TimeoutError)."""
    parts: list[bytes] = []
    size = 0
    end = deadline
    while True:
        if end is not None and time.monotonic() >= end:
            raise TimeoutError("its end did not come in time")
        try:
            piece = stream.read(min(READ_BYTES, limit - size + 1))
        except BlockingIOError:
            piece = None
        if piece is None:  # non-blocking, and nothing has come yet
            select.select([stream.fileno()], [], [], None if end is None
                          else max(end - time.monotonic(), 0))
            continue
        if not piece:
            return b"".join(parts)
        size += len(piece)
        if size > limit:
            raise InputTooLarge(limit)
        parts.append(piece)
