"""Embeddings and reranking: zelko.Embedder and zelko.Reranker.

The runtime's encode call takes token ids; texts are tokenized here with the model's own vocabulary,
read through libllama (the library the llama.cpp plug-in itself runs on), as the zelko program does.
"""
from __future__ import annotations

import ctypes
import ctypes.util
import math
import os
import threading
from dataclasses import dataclass
from typing import Any, Optional, Sequence, Union

from . import _runtime
from ._handle import Handle
from ._records import (POOLING_CLS, POOLING_DEFAULT, POOLING_LAST, POOLING_MEAN, zelko_EmbeddingCreateInput,
                       zelko_EmbeddingEncodeInput, zelko_EmbeddingEncodeOutput, zelko_EmbeddingRerankInput,
                       zelko_EmbeddingRerankOutput, zelko_EmbeddingRuntimeStats)
from .errors import ModelLoadError, ZelkoError, error_for, invalid_input
from .llm import PathLike, _existing, _text
from .queries import DEFAULT_PLUGIN

try:  # NumPy is optional: used for the results when it is installed
    import numpy
except ImportError:  # pragma: no cover - depends on the installation
    numpy = None

_POOLING = {"default": POOLING_DEFAULT, "cls": POOLING_CLS, "mean": POOLING_MEAN, "last": POOLING_LAST}


@dataclass(frozen=True)
class EmbeddingStats:
    """Memory figures in bytes (-1: not available) and the device the model runs on."""
    model_bytes: int
    aux_memory_bytes: int
    resident_bytes: int
    device: Optional[str]


@dataclass(frozen=True)
class Ranked:
    """One document of a ranking: its position in the input, its score and its text."""
    index: int
    score: float
    document: str


# ---- The model's vocabulary through libllama -------------------------------------------------------------
class _LlamaModelParams(ctypes.Structure):
    # struct llama_model_params of llama.cpp 0.7.0 (llama.h), passed by value.
    _fields_ = [
        ("devices", ctypes.c_void_p),
        ("tensor_buft_overrides", ctypes.c_void_p),
        ("n_gpu_layers", ctypes.c_int32),
        ("split_mode", ctypes.c_int),
        ("load_mode", ctypes.c_int),
        ("lazy_mode", ctypes.c_int),
        ("main_gpu", ctypes.c_int32),
        ("tensor_split", ctypes.c_void_p),
        ("progress_callback", ctypes.c_void_p),
        ("progress_callback_user_data", ctypes.c_void_p),
        ("kv_overrides", ctypes.c_void_p),
        ("vocab_only", ctypes.c_bool),
        ("check_tensors", ctypes.c_bool),
        ("use_extra_bufts", ctypes.c_bool),
        ("no_host", ctypes.c_bool),
        ("no_alloc", ctypes.c_bool),
        ("load_mtp", ctypes.c_bool),
    ]


_llama_lock = threading.Lock()
_llama: Optional[ctypes.CDLL] = None


def _libllama() -> ctypes.CDLL:
    global _llama
    with _llama_lock:
        if _llama is None:
            _runtime.runtime()   # the plug-in, once loaded, has already brought libllama into the process
            lib = None
            for name in ("libllama.so.0", ctypes.util.find_library("llama")):
                if not name:
                    continue
                try:
                    lib = ctypes.CDLL(name)
                    break
                except OSError:
                    continue
            if lib is None:
                raise error_for(-1210, "loading libllama", "libllama.so.0 (llama.cpp 0.7.0) was not found; "
                                "it is needed to tokenize text (token lists work without it)")
            lib.llama_backend_init.restype = None
            lib.llama_backend_init.argtypes = []
            lib.llama_model_default_params.restype = _LlamaModelParams
            lib.llama_model_default_params.argtypes = []
            lib.llama_model_load_from_file.restype = ctypes.c_void_p
            lib.llama_model_load_from_file.argtypes = [ctypes.c_char_p, _LlamaModelParams]
            lib.llama_model_free.restype = None
            lib.llama_model_free.argtypes = [ctypes.c_void_p]
            lib.llama_model_get_vocab.restype = ctypes.c_void_p
            lib.llama_model_get_vocab.argtypes = [ctypes.c_void_p]
            lib.llama_tokenize.restype = ctypes.c_int32
            lib.llama_tokenize.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32,
                                           ctypes.POINTER(ctypes.c_int32), ctypes.c_int32, ctypes.c_bool,
                                           ctypes.c_bool]
            lib.llama_backend_init()
            _llama = lib
    return _llama


class _Vocabulary:
    """The model file loaded vocabulary-only."""

    def __init__(self, path: bytes):
        lib = _libllama()
        params = lib.llama_model_default_params()
        params.vocab_only = True
        self._lib = lib
        self._model = lib.llama_model_load_from_file(path, params)
        if not self._model:
            raise ModelLoadError(-1200, "reading the vocabulary",
                                 "cannot read the vocabulary of %s" % path.decode("utf-8", "replace"))
        self._vocab = lib.llama_model_get_vocab(self._model)

    def tokenize(self, text: str, add_special: bool) -> list[int]:
        data = text.encode("utf-8")
        capacity = len(data) + 8
        for _ in range(2):
            tokens = (ctypes.c_int32 * capacity)()
            n = self._lib.llama_tokenize(self._vocab, data, len(data), tokens, capacity, add_special, False)
            if n >= 0:
                return list(tokens[:n])
            if n == -2 ** 31:
                break
            capacity = -n
        raise ZelkoError(-1300, "tokenize", "cannot tokenize a text of %d bytes" % len(data))

    def close(self) -> None:
        if self._model:
            self._lib.llama_model_free(self._model)
            self._model = None

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass


# ---- Handles ---------------------------------------------------------------------------------------------
class _EmbeddingModel(Handle):
    _kind = "embedding model"
    _destroy_name = "zelko_embedding_destroy"

    def __init__(self, path: PathLike, *, device: Optional[str], pooling: str, plugin: str) -> None:
        super().__init__()
        call = "zelko_embedding_create"
        self.path = os.fspath(path)
        if pooling not in _POOLING:
            raise invalid_input(call, "pooling must be one of %s, not %r" % (", ".join(_POOLING), pooling))
        record = zelko_EmbeddingCreateInput()
        record.model_path = _existing(path, call, "model file")
        record.plugin_id = _text(plugin, call, "plugin")
        if device:
            record.device = _text(device, call, "device")
        record.pooling = _POOLING[pooling]
        record.normalize = False   # normalized here on request, so one handle serves both
        self._model_path = record.model_path
        self._call_lock = threading.Lock()   # calls on one embedding handle must not overlap
        self._vocabulary: Optional[_Vocabulary] = None
        lib = _runtime.runtime()
        self._open(lambda out: lib.zelko_embedding_create(ctypes.byref(record), out), call)

    def tokenize(self, text: str, *, add_special: bool = True) -> list[int]:
        """The token ids of ``text`` in the model's vocabulary (with [CLS]/[SEP] or BOS/EOS as the model
        asks when ``add_special``)."""
        _text(text, "tokenize", "text")
        with self._call_lock:
            if self.closed:
                raise ZelkoError(-1005, "tokenize", "the %s is closed" % self._kind)
            if self._vocabulary is None:
                self._vocabulary = _Vocabulary(self._model_path)
            return self._vocabulary.tokenize(text, add_special)

    @property
    def stats(self) -> EmbeddingStats:
        """Memory figures and the device label of the loaded model."""
        out = zelko_EmbeddingRuntimeStats()
        with self._call_lock, self._use() as handle:
            _runtime.call(_runtime.library().zelko_embedding_get_runtime_stats, handle, ctypes.byref(out),
                          name="zelko_embedding_get_runtime_stats")
            device = self._optional_text(out.device_label)
        return EmbeddingStats(out.model_bytes, out.aux_memory_bytes, out.resident_bytes, device)

    def close(self) -> None:
        super().close()
        if self._vocabulary is not None:
            self._vocabulary.close()
            self._vocabulary = None


class Embedder(_EmbeddingModel):
    """An embedding model: one vector per text.

    Args:
        path: the GGUF file.
        device: "cpu", or a device name as devices() lists it (None: the default placement).
        pooling: "default" (the model's own), "cls", "mean" or "last".
        plugin: the plug-in that loads the model.

    Raises NotFoundError, ModelLoadError, InvalidInputError, PluginError. A context manager; released when
    garbage-collected. Calls on one object are serialised (the runtime does not allow them to overlap).
    """

    _kind = "Embedder"

    def __init__(self, path: PathLike, *, device: Optional[str] = None, pooling: str = "default",
                 plugin: str = DEFAULT_PLUGIN) -> None:
        super().__init__(path, device=device, pooling=pooling, plugin=plugin)

    def __repr__(self) -> str:
        return "zelko.Embedder(%r%s)" % (self.path, ", closed" if self.closed else "")

    def embed(self, inputs: Union[str, Sequence[str], Sequence[Sequence[int]]], *, normalize: bool = True) -> Any:
        """Embeds texts (tokenized with the model's vocabulary) or token-id lists, in one batch.

        Returns one vector per input, in order: a float32 NumPy array of shape (n, dim) when NumPy is
        installed, else a list of lists of floats. ``normalize`` scales each vector to unit length. A single
        str is taken as a batch of one. Raises InvalidInputError for an empty text or token list, and the
        runtime's errors (e.g. ContextLengthError for an input longer than the model's context)."""
        call = "zelko_embedding_encode"
        if isinstance(inputs, str):
            inputs = [inputs]
        rows: list[list[int]] = []
        for item in inputs:
            if isinstance(item, str):
                row = self.tokenize(item)
            else:
                try:
                    row = [int(t) for t in item]
                except (TypeError, ValueError):
                    raise invalid_input(call, "each input must be a str or a list of token ids") from None
            if not row:
                raise invalid_input(call, "input %d has no tokens" % len(rows))
            rows.append(row)
        if not rows:
            return numpy.zeros((0, 0), dtype=numpy.float32) if numpy is not None else []
        width = max(len(r) for r in rows)
        if len(rows) * width > 2 ** 31 - 1:
            raise invalid_input(call, "the batch is too large")
        ids = (ctypes.c_int64 * (len(rows) * width))()
        mask = (ctypes.c_int64 * (len(rows) * width))()
        for r, row in enumerate(rows):   # one padded matrix, masked where a row is shorter
            base = r * width
            ids[base:base + len(row)] = row
            mask[base:base + len(row)] = [1] * len(row)
        request = zelko_EmbeddingEncodeInput(ids, mask, None, len(rows), width)
        out = zelko_EmbeddingEncodeOutput()
        lib = _runtime.library()
        with self._call_lock, self._use() as handle:
            since = _runtime.mark()
            status = lib.zelko_embedding_encode(handle, ctypes.byref(request), ctypes.byref(out))
            error = _runtime.failure(status, call, since) if status != 0 else None
        try:
            if error is not None:
                raise error
            count = out.rows * out.dim
            if numpy is not None:
                vectors = numpy.ctypeslib.as_array(out.vectors, shape=(count,)).copy().reshape(out.rows, out.dim) \
                    if count else numpy.zeros((out.rows, out.dim), dtype=numpy.float32)
                if normalize:
                    norms = numpy.linalg.norm(vectors.astype(numpy.float64), axis=1, keepdims=True)
                    vectors = (vectors / numpy.where(norms > 0, norms, 1.0)).astype(numpy.float32)
                return vectors
            flat = out.vectors[:count] if count else []
            result = [list(flat[r * out.dim:(r + 1) * out.dim]) for r in range(out.rows)]
            if normalize:
                for vector in result:
                    norm = math.sqrt(math.fsum(v * v for v in vector))
                    if norm > 0:
                        vector[:] = [float(ctypes.c_float(v / norm).value) for v in vector]
            return result
        finally:
            lib.zelko_free(ctypes.cast(out.vectors, ctypes.c_void_p))


class Reranker(_EmbeddingModel):
    """A reranking model (a cross-encoder): scores documents against a query.

    Args as for Embedder (pooling is the model's own). Raises as Embedder does."""

    _kind = "Reranker"

    def __init__(self, path: PathLike, *, device: Optional[str] = None, plugin: str = DEFAULT_PLUGIN) -> None:
        super().__init__(path, device=device, pooling="default", plugin=plugin)

    def __repr__(self) -> str:
        return "zelko.Reranker(%r%s)" % (self.path, ", closed" if self.closed else "")

    def scores(self, query: str, documents: Sequence[str]) -> list[float]:
        """One relevance score per document, in the documents' order (higher: more relevant)."""
        call = "zelko_embedding_rerank"
        if isinstance(documents, str):
            raise invalid_input(call, "documents must be a list of texts, not one str")
        texts = [_text(d, call, "each document") for d in documents]
        if not _text(query, call, "query"):
            raise invalid_input(call, "the query is empty")
        if not texts:
            return []
        if not all(texts):
            raise invalid_input(call, "document %d is empty" % [bool(t) for t in texts].index(False))
        array = (ctypes.c_char_p * len(texts))(*texts)
        request = zelko_EmbeddingRerankInput(query.encode("utf-8"), array, len(texts))
        out = zelko_EmbeddingRerankOutput()
        lib = _runtime.library()
        with self._call_lock, self._use() as handle:
            since = _runtime.mark()
            status = lib.zelko_embedding_rerank(handle, ctypes.byref(request), ctypes.byref(out))
            error = _runtime.failure(status, call, since) if status != 0 else None
        try:
            if error is not None:
                raise error
            return [float(out.scores[i]) for i in range(out.count)]
        finally:
            lib.zelko_free(ctypes.cast(out.scores, ctypes.c_void_p))

    def rank(self, query: str, documents: Sequence[str], top_n: Optional[int] = None) -> list[Ranked]:
        """The documents sorted by score, best first (ties keep their input order); ``top_n`` keeps only
        that many."""
        if top_n is not None and (isinstance(top_n, bool) or not isinstance(top_n, int) or top_n < 0):
            raise invalid_input("zelko_embedding_rerank", "top_n must be a non-negative int or None")
        scores = self.scores(query, documents)
        ranked = sorted((Ranked(i, s, documents[i]) for i, s in enumerate(scores)), key=lambda r: -r.score)
        return ranked if top_n is None else ranked[:top_n]
