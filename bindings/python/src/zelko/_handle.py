"""The life of one runtime handle: created once, used by any number of calls, destroyed exactly once.

Destroying a handle while a call on it runs is undefined in C, so every call counts itself in and out, and
close() refuses while the count is not zero. Objects that are garbage-collected release their handle.
"""
from __future__ import annotations

import ctypes
import threading
from contextlib import contextmanager
from typing import Callable, Iterator, Optional

from . import _runtime
from .errors import BusyError, ZelkoError


class Handle:
    _kind = "handle"          # "LLM", "VLM", "embedding": used in messages
    _destroy_name = ""        # the C destroy function

    def __init__(self) -> None:
        self._ptr = ctypes.c_void_p()
        self._state_lock = threading.Lock()
        self._calls = 0
        # Threads whose call would wait on this handle forever: one inside this handle's token callback,
        # one that consumes an open stream of it. The reason is what they are told.
        self._blocked_threads: dict[int, str] = {}

    def _open(self, create: Callable[[ctypes.c_void_p], int], call: str) -> None:
        lib = _runtime.runtime()
        del lib
        _runtime.call(create, ctypes.byref(self._ptr), name=call)
        _runtime.track(self)

    def _block(self, thread: int, reason: str) -> None:
        with self._state_lock:
            self._blocked_threads[thread] = reason

    def _unblock(self, thread: int) -> None:
        with self._state_lock:
            self._blocked_threads.pop(thread, None)

    @contextmanager
    def _use(self) -> Iterator[ctypes.c_void_p]:
        with self._state_lock:
            reason = self._blocked_threads.get(threading.get_ident())
            if reason is not None:
                raise BusyError(-1010, "%s call" % self._kind, reason)
            if not self._ptr:
                raise ZelkoError(-1005, "%s call" % self._kind, "the %s is closed" % self._kind)
            self._calls += 1
        try:
            yield self._ptr
        finally:
            with self._state_lock:
                self._calls -= 1

    @property
    def closed(self) -> bool:
        """True once close() has released the handle."""
        return not self._ptr

    def close(self) -> None:
        """Releases the model. Further calls raise ZelkoError (ZELKO_ERROR_NOT_INITIALIZED); closing twice
        does nothing. Raises BusyError while a call on this object runs in another thread (or a stream
        from it is still open)."""
        with self._state_lock:
            if not self._ptr:
                return
            if self._calls:
                raise BusyError(-1010, "%s close" % self._kind,
                                "a call on this %s is still running (close open streams first)" % self._kind)
            ptr = ctypes.c_void_p(self._ptr.value)
            self._ptr = ctypes.c_void_p()
        _runtime.untrack(self)
        _runtime.call(getattr(_runtime.library(), self._destroy_name), ptr, name=self._destroy_name)

    def _release_at_exit(self) -> None:
        with self._state_lock:
            if not self._ptr or self._calls:
                return
        self.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            if self._ptr and not self._calls:
                self.close()
        except Exception:
            pass

    @staticmethod
    def _optional_text(value: Optional[bytes]) -> Optional[str]:
        return value.decode("utf-8", "replace") if value else None
