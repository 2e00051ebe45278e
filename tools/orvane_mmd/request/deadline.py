"""One deadline for a whole call, as curl's ``--max-time``: a socket's timeout
bounds each read, not the call, and the resolver takes none.  At a `Watchdog`'s
deadline the one `Sentry` thread shuts its sockets down."""

from __future__ import annotations

import heapq
import socket
import threading
import time
from typing import Any, Dict, List, Optional, Tuple

# The watchdog of this thread's call, for the connections urllib3 makes for it.
current = threading.local()


class Sentry:
    """A daemon thread that never ends, so that none ends as the process does
    (a race that an emulator under load has been seen to lose)."""

    def __init__(self) -> None:
        self._ready = threading.Condition()
        # (id() orders watchdogs of one deadline: they are alive while here.)
        self._due: List[Tuple[float, int, "Watchdog"]] = []
        self._thread: Optional[threading.Thread] = None

    def add(self, watchdog: "Watchdog") -> None:
        with self._ready:
            if self._thread is None or not self._thread.is_alive():  # (after a fork)
                self._thread = threading.Thread(target=self._run, name="orvane-mmd deadlines",
                                                daemon=True)
                self._thread.start()
            if len(self._due) > 64:
                # Calls that ended long before their deadlines.
                self._due = [entry for entry in self._due if not entry[2].over]
                heapq.heapify(self._due)
            heapq.heappush(self._due, (watchdog.deadline, id(watchdog), watchdog))
            self._ready.notify()

    def _run(self) -> None:
        while True:
            with self._ready:
                due: Optional[Watchdog] = None
                while due is None:
                    if not self._due:
                        self._ready.wait()
                        continue
                    deadline, _, watchdog = self._due[0]
                    left = deadline - time.monotonic()
                    if watchdog.over or left <= 0:
                        heapq.heappop(self._due)
                        due = None if watchdog.over else watchdog
                    else:
                        self._ready.wait(left)
            due.expire()


SENTRY = Sentry()


class Watchdog:
    """The deadline of one call.  It holds a duplicate of each socket, so that
    a shutdown never meets a descriptor closed and reused meanwhile."""

    def __init__(self, seconds: float) -> None:
        self.deadline = time.monotonic() + seconds
        self.expired = self.over = False  # (over: the watch ended)
        self._lock = threading.Lock()
        self._sockets: Dict[object, socket.socket] = {}

    def start(self) -> None:
        SENTRY.add(self)

    def finish(self) -> bool:
        """Ends the watch; True when the deadline had passed (and what came last)."""
        with self._lock:
            self.over = True
        return self.expired

    def stop(self) -> None:
        with self._lock:
            self.over, sockets, self._sockets = True, list(self._sockets.values()), {}
        for sock in sockets:
            sock.close()

    def expire(self) -> None:
        with self._lock:
            if self.over:
                return
            self.expired = True
            for sock in self._sockets.values():
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    @property
    def passed(self) -> bool:
        """(Or is about to: a socket's timeout may end a call before a busy
        machine runs the sentry.)"""
        return self.expired or time.monotonic() >= self.deadline

    def remaining(self) -> float:
        return 0.0 if self.expired else max(0.0, self.deadline - time.monotonic())

    def watch(self, owner: object, sock: socket.socket) -> bool:
        """Guards `sock`; False when the deadline has passed already."""
        duplicate = sock.dup()
        with self._lock:
            if self.expired or self.over:
                stale: Optional[socket.socket] = duplicate
            else:
                stale = self._sockets.pop(owner, None)
                self._sockets[owner] = duplicate
        if stale is not None:
            stale.close()
        return stale is not duplicate

    def release(self, owner: object) -> None:
        with self._lock:
            sock = self._sockets.pop(owner, None)
        if sock is not None:
            sock.close()

    def look_up(self, host: str, port: int, family: int = socket.AF_UNSPEC) -> List[Any]:
        """getaddrinfo() within the deadline, on a daemon thread nobody waits for."""
        try:
            return socket.getaddrinfo(host, port, family, socket.SOCK_STREAM, 0,
                                      socket.AI_NUMERICHOST)
        except (socket.gaierror, UnicodeError):
            pass
        outcome: Dict[str, Any] = {}
        done = threading.Event()

        def look_up() -> None:
            try:
                outcome["addresses"] = socket.getaddrinfo(host, port, family, socket.SOCK_STREAM)
            except UnicodeError:
                outcome["error"] = socket.gaierror(socket.EAI_NONAME, "not a valid host name")
            except OSError as exc:
                outcome["error"] = exc
            finally:
                done.set()

        threading.Thread(target=look_up, name="orvane-mmd look-up", daemon=True).start()
        if not done.wait(self.remaining()):
            raise socket.timeout("the name look-up timed out")
        if "error" in outcome:
            raise outcome["error"]
        addresses: List[Any] = outcome["addresses"]
        return addresses
