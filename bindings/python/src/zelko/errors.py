"""Exceptions raised for failed runtime calls.

Every failure is a :class:`ZelkoError` carrying the C status code, its name, the runtime's fixed message
for it and the calling thread's last-error text. The common families have subclasses, some of which also
derive from the matching built-in exception (a missing file is a ``FileNotFoundError`` too).
"""
from __future__ import annotations

from typing import Optional

from ._records import STATUS_CODES, STATUS_NAMES


class ZelkoError(Exception):
    """A runtime call failed.

    Attributes:
        status: the negative status code the C function returned.
        status_name: its name, e.g. ``"ZELKO_ERROR_INVALID_INPUT"``.
        status_message: the runtime's fixed English message for the code.
        detail: the last-error text the runtime left for this failure ("" when it left none).
        call: the C function (or package operation) that failed.
    """

    def __init__(self, status: int, call: str, detail: str = "", status_message: Optional[str] = None):
        self.status = status
        self.status_name = STATUS_NAMES.get(status, "ZELKO_ERROR_%d" % -status if status < 0 else str(status))
        self.status_message = status_message if status_message is not None else _fixed_message(status)
        self.detail = detail
        self.call = call
        text = "%s failed: %s (%s)" % (call, self.status_message, self.status_name)
        if detail:
            text += ": " + detail
        super().__init__(text)

    def __reduce__(self):  # keeps the fields when pickled (e.g. across processes)
        return (type(self), (self.status, self.call, self.detail, self.status_message))


class NotFoundError(ZelkoError, FileNotFoundError):
    """A file named in the call does not exist or cannot be read (ZELKO_ERROR_FILE_NOT_FOUND)."""

    def __init__(self, status: int, call: str, detail: str = "", status_message: Optional[str] = None):
        ZelkoError.__init__(self, status, call, detail, status_message)


class ModelLoadError(ZelkoError):
    """The model file could not be loaded (ZELKO_ERROR_MODEL_LOAD, ZELKO_ERROR_INVALID_MODEL_FORMAT)."""


class InvalidInputError(ZelkoError, ValueError):
    """An argument or handle was refused (ZELKO_ERROR_INVALID_INPUT, ZELKO_ERROR_PARAM_NOT_SUPPORTED,
    ZELKO_ERROR_UNKNOWN_DEVICE). Arguments this package can check itself raise it before any C call."""


class ContextLengthError(ZelkoError):
    """The prompt does not fit the context (ZELKO_ERROR_CONTEXT_LENGTH, ZELKO_ERROR_PROMPT_TOO_LONG)."""


class PluginError(ZelkoError):
    """The plug-in is missing or was rejected (ZELKO_ERROR_PLUGIN_LOAD, ZELKO_ERROR_INVALID_PLUGIN)."""


class MediaError(ZelkoError):
    """An image or audio file could not be used (ZELKO_ERROR_IMAGE_LOAD, ZELKO_ERROR_AUDIO_LOAD and the
    unsupported-format codes)."""


class BusyError(ZelkoError):
    """The runtime or a handle is in use (ZELKO_ERROR_BUSY)."""


_FAMILIES: dict[str, type] = {
    "ZELKO_ERROR_FILE_NOT_FOUND": NotFoundError,
    "ZELKO_ERROR_MODEL_LOAD": ModelLoadError,
    "ZELKO_ERROR_INVALID_MODEL_FORMAT": ModelLoadError,
    "ZELKO_ERROR_INVALID_INPUT": InvalidInputError,
    "ZELKO_ERROR_PARAM_NOT_SUPPORTED": InvalidInputError,
    "ZELKO_ERROR_UNKNOWN_DEVICE": InvalidInputError,
    "ZELKO_ERROR_CONTEXT_LENGTH": ContextLengthError,
    "ZELKO_ERROR_PROMPT_TOO_LONG": ContextLengthError,
    "ZELKO_ERROR_PLUGIN_LOAD": PluginError,
    "ZELKO_ERROR_INVALID_PLUGIN": PluginError,
    "ZELKO_ERROR_IMAGE_LOAD": MediaError,
    "ZELKO_ERROR_UNSUPPORTED_IMAGE_FORMAT": MediaError,
    "ZELKO_ERROR_AUDIO_LOAD": MediaError,
    "ZELKO_ERROR_UNSUPPORTED_AUDIO_FORMAT": MediaError,
    "ZELKO_ERROR_BUSY": BusyError,
}
ERROR_CLASSES: dict[int, type] = {STATUS_CODES[name]: cls for name, cls in _FAMILIES.items()}

# Filled in by the loader once the library is open: the runtime's own message table.
_message_lookup = None


def _fixed_message(status: int) -> str:
    if _message_lookup is not None:
        try:
            return _message_lookup(status)
        except Exception:
            pass
    return STATUS_NAMES.get(status, "Unknown error code")


def error_for(status: int, call: str, detail: str = "") -> ZelkoError:
    """The exception object for a failed call: the family's subclass, or ZelkoError itself."""
    return ERROR_CLASSES.get(status, ZelkoError)(status, call, detail)


def invalid_input(call: str, detail: str) -> InvalidInputError:
    """An argument refused by this package before reaching the runtime."""
    return InvalidInputError(STATUS_CODES["ZELKO_ERROR_INVALID_INPUT"], call, detail)
