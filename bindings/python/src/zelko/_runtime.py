"""Finding and opening the runtime library, the runtime's lifetime, and the log sink.

The library is looked up, in order: the ``ZELKO_LIBRARY`` environment variable (a path to the library
file), the copy bundled inside this package (``zelko/lib/``, with the plug-in folder beside it), the
install prefix (``<prefix>/lib`` of this Python, then ``/usr/local/lib``), and finally the system loader.
``zelko_init`` runs on first use; ``zelko_deinit`` runs at interpreter exit, after the handles still open
are released.
"""
from __future__ import annotations

import atexit
import ctypes
import logging
import os
import re
import sys
import threading
import weakref
from pathlib import Path
from typing import Callable, Optional

from . import errors
from ._records import LOG_DEBUG, LOG_ERROR, LOG_INFO, LOG_TRACE, LOG_WARN, PROTOTYPES, zelko_LogSink

logger = logging.getLogger("zelko")
logger.addHandler(logging.NullHandler())   # a library prints nothing until the application configures logging

TRACE = 5
logging.addLevelName(TRACE, "TRACE")
_TO_LOGGING = {LOG_TRACE: TRACE, LOG_DEBUG: logging.DEBUG, LOG_INFO: logging.INFO, LOG_WARN: logging.WARNING,
               LOG_ERROR: logging.ERROR}

if sys.platform == "win32":
    LIBRARY_NAME = "zelko.dll"
elif sys.platform == "darwin":
    LIBRARY_NAME = "libzelko.dylib"
else:
    LIBRARY_NAME = "libzelko.so"

_lock = threading.RLock()
_lib: Optional[ctypes.CDLL] = None
_lib_path: Optional[str] = None
_initialised = False   # zelko_init succeeded here, so zelko_deinit is ours to call
_handler: Optional[Callable[[int, str], None]] = None
_sink_ref = None       # the installed ctypes callback; must outlive its installation
_live: "weakref.WeakSet" = weakref.WeakSet()     # open handles, released at exit
_streams: "weakref.WeakSet" = weakref.WeakSet()  # running streams, stopped at exit before the handles


def candidate_paths() -> list[str]:
    """Where the runtime library is looked for, in order; the last entry is a bare name for the loader."""
    found: list[str] = []
    explicit = os.environ.get("ZELKO_LIBRARY")
    if explicit:
        return [explicit]
    found.append(str(Path(__file__).resolve().parent / "lib" / LIBRARY_NAME))
    for prefix in dict.fromkeys([sys.prefix, sys.base_prefix, "/usr/local"]):
        for libdir in ("lib", "lib64", "lib/x86_64-linux-gnu"):
            found.append(os.path.join(prefix, libdir, LIBRARY_NAME))
    found.append(LIBRARY_NAME)
    return found


def _open() -> ctypes.CDLL:
    explicit = os.environ.get("ZELKO_LIBRARY")
    if explicit and not os.path.isfile(explicit):
        raise errors.error_for(-1004, "loading the zelko runtime",
                               "ZELKO_LIBRARY names %r, which is not a file" % explicit)
    tried: list[str] = []
    for path in candidate_paths():
        if os.sep in path and not os.path.isfile(path):
            continue
        try:
            lib = ctypes.CDLL(path)
        except OSError as failure:
            tried.append("%s (%s)" % (path, failure))
            continue
        global _lib_path
        _lib_path = path
        return lib
    raise errors.error_for(-1210, "loading the zelko runtime",
                           "no usable %s: set ZELKO_LIBRARY to its path, or install the package with the "
                           "library bundled; tried %s" % (LIBRARY_NAME, "; ".join(tried) or "nothing"))


def library() -> ctypes.CDLL:
    """The runtime library, opened (not initialised) on first use, its prototypes declared."""
    global _lib
    if _lib is not None:
        return _lib
    with _lock:
        if _lib is None:
            lib = _open()
            for name, (restype, argtypes) in PROTOTYPES.items():
                function = getattr(lib, name)
                function.restype = restype
                function.argtypes = argtypes
            errors._message_lookup = lambda code: lib.zelko_get_error_message(code).decode("utf-8", "replace")
            _install_sink(lib)
            _lib = lib
    return _lib


def library_path() -> Optional[str]:
    """The path (or name) the runtime library was opened from, once it has been."""
    return _lib_path


def runtime() -> ctypes.CDLL:
    """The library with zelko_init done; the plug-ins are discovered on the first call."""
    global _initialised
    lib = library()
    if _initialised:
        return lib
    with _lock:
        if not _initialised:
            since = mark()
            status = lib.zelko_init()
            if status == -1006:   # initialised by other code in this process: not ours to shut down
                return lib
            if status != 0:
                raise failure(status, "zelko_init", since)
            _initialised = True
            atexit.register(_shutdown)
    return lib


def last_error() -> str:
    """The calling thread's last-error text."""
    text = library().zelko_last_error_message()
    return text.decode("utf-8", "replace") if text else ""


class _Logged(threading.local):
    count = 0          # ERROR lines this thread has logged
    line = ""          # the latest of them


_logged = _Logged()
_LOCATION = re.compile(r"^\[[^\]]*\] ")


def mark() -> int:
    """Taken before a call: failure() then knows which ERROR lines that call logged."""
    return _logged.count


def failure(status: int, call: str, since: int) -> errors.ZelkoError:
    """The exception for a failed status, read on the calling thread right after the call: the last-error
    text, or else the last ERROR line the call logged (many back-end failures explain themselves only in
    the log)."""
    detail = last_error()
    if not detail and _logged.count > since:
        detail = _LOCATION.sub("", _logged.line)
    return errors.error_for(status, call, detail)


def call(function, *args, name: str) -> None:
    """Calls a C function that returns a status; raises its exception on failure."""
    since = _logged.count
    status = function(*args)
    if status != 0:
        raise failure(status, name, since)



def take_string(address: Optional[int]) -> Optional[str]:
    """Copies a heap string handed out by the runtime and releases the block."""
    if not address:
        return None
    try:
        return ctypes.string_at(address).decode("utf-8", "replace")
    finally:
        library().zelko_free(address)


def track(handle: object) -> None:
    _live.add(handle)


def untrack(handle: object) -> None:
    _live.discard(handle)


def track_stream(stream: object) -> None:
    _streams.add(stream)


def _shutdown() -> None:
    global _initialised
    for stream in list(_streams):
        try:
            stream.close()
        except Exception:
            pass
    for handle in list(_live):
        try:
            handle._release_at_exit()
        except Exception:
            pass
    if _lib is None:
        return
    if _initialised:
        _lib.zelko_deinit()   # ZELKO_ERROR_BUSY while a handle is still in a call: nothing more to do
        _initialised = False
    # Threads of the runtime may still log while the interpreter goes away: back to standard error.
    _lib.zelko_set_log(ctypes.cast(None, zelko_LogSink))


# ---- Logging ---------------------------------------------------------------------------------------------
def _sink(level: int, line: Optional[bytes]) -> None:
    try:
        text = line.decode("utf-8", "replace") if line else ""
        py_level = _TO_LOGGING.get(level, logging.ERROR)
        if level >= LOG_ERROR:
            _logged.count += 1
            _logged.line = text
        handler = _handler
        if handler is not None:
            handler(py_level, text)
        else:
            logger.log(py_level, text)
    except BaseException:  # a log sink must never let anything escape into C
        pass


def _install_sink(lib: ctypes.CDLL) -> None:
    global _sink_ref
    _sink_ref = zelko_LogSink(_sink)
    lib.zelko_set_log(_sink_ref)
    _store_level(lib, logger.getEffectiveLevel())


def _store_level(lib: ctypes.CDLL, py_level: int) -> None:
    # Lines below the threshold are never formatted on the C side, so nothing below it crosses into Python.
    if py_level <= TRACE:
        level = LOG_TRACE
    elif py_level <= logging.DEBUG:
        level = LOG_DEBUG
    elif py_level <= logging.INFO:
        level = LOG_INFO
    elif py_level <= logging.WARNING:
        level = LOG_WARN
    elif py_level <= logging.ERROR:
        level = LOG_ERROR
    else:
        level = LOG_ERROR + 1
    ctypes.c_int.in_dll(lib, "zelko_log_level").value = level


def set_log_handler(handler: Optional[Callable[[int, str], None]]) -> None:
    """Sends every log line of the runtime and its plug-ins to ``handler(level, line)``.

    ``level`` is a :mod:`logging` level (``zelko.TRACE`` = 5 for trace lines). ``None`` restores the
    default: the ``"zelko"`` logger of the :mod:`logging` module. The handler may be called from any thread,
    including threads the runtime starts; exceptions it raises are ignored.
    """
    global _handler
    if handler is not None and not callable(handler):
        raise TypeError("the log handler must be callable or None")
    _handler = handler
    library()


def set_log_level(level: int | str) -> None:
    """Sets the lowest level the runtime produces, as a :mod:`logging` level or its name ("DEBUG", "TRACE",
    ...). By default it follows the ``"zelko"`` logger's effective level when the library is first opened
    (WARNING unless configured)."""
    if isinstance(level, str):
        value = logging.getLevelName(level.upper())
        if not isinstance(value, int):
            raise ValueError("unknown log level %r" % level)
        level = value
    _store_level(library(), int(level))
