"""zelko: on-device inference from Python, on the runtime's C interface.

    import zelko
    with zelko.LLM("model.gguf") as llm:
        for piece in llm.stream("Once upon a time", max_tokens=64):
            print(piece, end="", flush=True)

The runtime library is found through ZELKO_LIBRARY, a copy bundled in this package, the install prefix or
the system loader (see zelko._runtime). It is initialised on first use and shut down at exit. Log lines go
to the "zelko" logger of the logging module unless set_log_handler() says otherwise.
"""
from __future__ import annotations

from ._records import MEDIA_TAG_AUDIO, MEDIA_TAG_IMAGE
from ._runtime import TRACE, library_path, set_log_handler, set_log_level
from .embedding import Embedder, EmbeddingStats, Ranked, Reranker
from .errors import (BusyError, ContextLengthError, InvalidInputError, MediaError, ModelLoadError, NotFoundError,
                     PluginError, ZelkoError)
from .llm import LLM, VLM, ChatCompletion, Completion, ModelInfo, RuntimeStats, Stream, ToolCall
from .queries import Device, Plugin, ResolvedDevice, devices, plugins, resolve_device, version

__version__ = "0.0.0"

__all__ = [
    "LLM", "VLM", "Embedder", "Reranker", "Completion", "ChatCompletion", "ToolCall", "Stream", "ModelInfo", "RuntimeStats", "EmbeddingStats",
    "Ranked", "Plugin", "Device", "ResolvedDevice", "plugins", "devices", "resolve_device", "version",
    "set_log_handler", "set_log_level", "library_path", "TRACE", "MEDIA_TAG_IMAGE", "MEDIA_TAG_AUDIO",
    "ZelkoError", "NotFoundError", "ModelLoadError", "InvalidInputError", "ContextLengthError", "PluginError",
    "MediaError", "BusyError",
]
