"""Text generation: zelko.LLM, and zelko.VLM for prompts with images and audio."""
from __future__ import annotations

import collections
import ctypes
import json
import math
import os
import threading
from dataclasses import dataclass
from typing import Any, Callable, Iterable, Iterator, Mapping, Optional, Sequence, Union

from . import _runtime
from ._handle import Handle
from ._records import (zelko_GenerationConfig, zelko_KvCacheLoadInput, zelko_KvCacheLoadOutput,
                       zelko_KvCacheSaveInput, zelko_KvCacheSaveOutput, zelko_LlmApplyChatTemplateInput,
                       zelko_LlmApplyChatTemplateOutput, zelko_ChatEventCallback, zelko_LlmChatInput,
                       zelko_LlmChatOutput, zelko_LlmCreateInput, zelko_LlmGenerateInput,
                       zelko_LlmGenerateOutput, zelko_LlmMessage, zelko_LlmModelInfo, zelko_LlmRuntimeStats,
                       zelko_LlmTokenizeInput, zelko_LlmTokenizeOutput,
                       zelko_SamplerConfig, zelko_TokenCallback, zelko_VlmApplyChatTemplateInput,
                       zelko_VlmApplyChatTemplateOutput, zelko_VlmCapabilities, zelko_VlmContentPart,
                       zelko_VlmGenerateInput, zelko_VlmMessage)
from .errors import NotFoundError, invalid_input
from .queries import DEFAULT_PLUGIN, DEVICE_ALIASES, resolve_device

PathLike = Union[str, "os.PathLike[str]"]
Prompt = Union[str, Sequence[int]]
Message = Union[Mapping[str, str], Sequence[str]]

_INT32_MAX = 2 ** 31 - 1


@dataclass(frozen=True)
class Completion:
    """The result of one generation.

    ``stop_reason`` is "length", "stop_sequence", "eos", "context_length" or "user" (the caller stopped it:
    a callback returned False, or a stream was left early). Times are in microseconds."""
    text: str
    stop_reason: str
    prompt_tokens: int
    generated_tokens: int
    time_to_first_token_us: int
    prompt_time_us: int
    decode_time_us: int
    prompt_tokens_per_second: float
    decode_tokens_per_second: float

    def json(self) -> Any:
        """The text parsed as JSON (for json_mode / json_schema output). Raises json.JSONDecodeError."""
        return json.loads(self.text)


@dataclass(frozen=True)
class ToolCall:
    """One tool call the model made: its id (the model's own where its format writes one), the function's
    name and the arguments as JSON text."""
    id: str
    name: str
    arguments: str

    def parsed_arguments(self) -> Any:
        """The arguments as Python values."""
        return json.loads(self.arguments)


@dataclass(frozen=True)
class ChatCompletion(Completion):
    """The result of chat(): the completion (``text`` is the model's raw output) split into ``content``,
    ``reasoning`` and ``tool_calls``. ``stop_reason`` is "tool_calls" when the model called tools."""
    content: str = ""
    reasoning: str = ""
    tool_calls: tuple = ()


# Kinds of the events chat(on_event=...) receives.
CHAT_CONTENT, CHAT_REASONING, CHAT_TOOL_CALL = "content", "reasoning", "tool_call"
_EVENT_KINDS = {0: CHAT_CONTENT, 1: CHAT_REASONING, 2: CHAT_TOOL_CALL}


@dataclass(frozen=True)
class ModelInfo:
    """Facts of a loaded text model: vocabulary size, the BOS token id, whether prompts start with it."""
    vocab_size: int
    bos_token: int
    add_bos: bool


@dataclass(frozen=True)
class RuntimeStats:
    """Memory figures in bytes (-1: not available) and the device the model runs on."""
    model_bytes: int
    state_bytes: int
    aux_memory_bytes: int
    resident_bytes: int
    device: Optional[str]


# ---- Argument records ------------------------------------------------------------------------------------
def _text(value: Any, call: str, what: str) -> bytes:
    if not isinstance(value, str):
        raise invalid_input(call, "%s must be a str, not %s" % (what, type(value).__name__))
    if "\0" in value:
        raise invalid_input(call, "%s contains a NUL character" % what)
    return value.encode("utf-8")


def _path(value: Any, call: str, what: str) -> bytes:
    try:
        text = os.fspath(value)
    except TypeError:
        raise invalid_input(call, "%s must be a path, not %s" % (what, type(value).__name__)) from None
    if isinstance(text, bytes):
        text = os.fsdecode(text)
    if not text:
        raise invalid_input(call, "%s is empty" % what)
    return _text(text, call, what)


def _existing(value: Any, call: str, what: str) -> bytes:
    """A path that must name an existing file. The back-end reports a missing model as a load failure;
    saying that the file is missing is more use to the caller."""
    encoded = _path(value, call, what)
    if not os.path.exists(encoded):
        raise NotFoundError(-1004, call, "%s %r does not exist" % (what, os.fsdecode(encoded)))
    return encoded


def _int(value: Any, call: str, what: str, low: int, high: int = _INT32_MAX) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise invalid_input(call, "%s must be an int from %d to %d, not %r" % (what, low, high, value))
    return value


def _float(value: Any, call: str, what: str, low: float = -math.inf, high: float = math.inf) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value) \
            or not low <= value <= high:
        raise invalid_input(call, "%s must be a finite number from %g to %g, not %r" % (what, low, high, value))
    return float(value)


def _string_array(values: Sequence[bytes]):
    array = (ctypes.c_char_p * max(len(values), 1))(*values)
    return array


def _generation_config(call: str, *, max_tokens: Optional[int], temperature: Optional[float],
                       top_k: Optional[int], top_p: Optional[float], min_p: Optional[float],
                       repeat_penalty: Optional[float], presence_penalty: Optional[float],
                       frequency_penalty: Optional[float], seed: Optional[int],
                       stop: Union[str, Iterable[str], None], grammar: Union[str, "os.PathLike[str]", None],
                       json_schema: Union[Mapping[str, Any], str, bool, None], json_mode: bool,
                       n_keep: Optional[int] = None, images: Sequence[PathLike] = (),
                       audio: Sequence[PathLike] = ()) -> zelko_GenerationConfig:
    """One generation record with everything it points to kept alive on it (``_keep``)."""
    keep: list[Any] = []
    config = zelko_GenerationConfig()
    config.max_tokens = 0 if max_tokens is None else _int(max_tokens, call, "max_tokens", 1)
    if n_keep is not None:
        config.n_keep = _int(n_keep, call, "n_keep", 0)

    if isinstance(stop, str):
        stop = [stop]
    stops = [_text(s, call, "each stop string") for s in (stop or ())]
    if stops:
        array = _string_array(stops)
        keep.append(array)
        config.stop = array
        config.stop_count = len(stops)

    for what, paths, count_field, field in (("images", images, "image_count", "image_paths"),
                                            ("audio", audio, "audio_count", "audio_paths")):
        if isinstance(paths, (str, bytes)) or hasattr(paths, "__fspath__"):
            paths = [paths]
        encoded = [_path(p, call, "each of " + what) for p in (paths or ())]
        if encoded:
            array = _string_array(encoded)
            keep.append(array)
            setattr(config, field, array)
            setattr(config, count_field, len(encoded))

    sampling = (temperature, top_k, top_p, min_p, repeat_penalty, presence_penalty, frequency_penalty, seed)
    constrained = [grammar is not None, json_schema is not None, bool(json_mode)]
    if sum(constrained) > 1:
        raise invalid_input(call, "give at most one of grammar, json_schema and json_mode")
    if any(v is not None for v in sampling) or any(constrained):
        sampler = zelko_SamplerConfig()
        sampler.temperature = 0.0 if temperature is None else _float(temperature, call, "temperature", 0.0)
        sampler.top_p = 1.0 if top_p is None else _float(top_p, call, "top_p", 0.0, 1.0)
        sampler.top_k = 0 if top_k is None else _int(top_k, call, "top_k", 0)
        sampler.min_p = 0.0 if min_p is None else _float(min_p, call, "min_p", 0.0, 1.0)
        sampler.repeat_penalty = 0.0 if repeat_penalty is None else _float(repeat_penalty, call, "repeat_penalty", 0.0)
        sampler.presence_penalty = 0.0 if presence_penalty is None else _float(presence_penalty, call,
                                                                              "presence_penalty")
        sampler.frequency_penalty = 0.0 if frequency_penalty is None else _float(frequency_penalty, call,
                                                                                "frequency_penalty")
        sampler.seed = 0 if seed is None else _int(seed, call, "seed", -2 ** 31)
        if grammar is not None:
            if isinstance(grammar, str):
                sampler.grammar = _text(grammar, call, "grammar")
            else:
                sampler.grammar_path = _existing(grammar, call, "grammar file")
        if json_schema is not None:
            if isinstance(json_schema, str):
                schema_text = json_schema
            else:
                try:
                    schema_text = json.dumps(json_schema, ensure_ascii=False)
                except (TypeError, ValueError) as failure:
                    raise invalid_input(call, "json_schema cannot be written as JSON: %s" % failure) from None
            if not schema_text.strip():
                raise invalid_input(call, "json_schema is empty")
            sampler.json_schema = _text(schema_text, call, "json_schema")
        sampler.json_mode = bool(json_mode)
        keep.append(sampler)
        config.sampler = ctypes.pointer(sampler)
    config._keep = keep
    return config


def _completion(output: zelko_LlmGenerateOutput, text: Optional[str]) -> Completion:
    return Completion(
        text=text or "",
        stop_reason=output.stop_reason.decode("ascii", "replace") if output.stop_reason else "",
        prompt_tokens=output.prompt_tokens,
        generated_tokens=output.generated_tokens,
        time_to_first_token_us=output.time_to_first_token_us,
        prompt_time_us=output.prompt_time_us,
        decode_time_us=output.decode_time_us,
        prompt_tokens_per_second=output.prompt_tokens_per_second,
        decode_tokens_per_second=output.decode_tokens_per_second,
    )


def _create_record(call: str, path: PathLike, mmproj: Optional[PathLike], *, n_ctx: Optional[int],
                   threads: Optional[int], threads_batch: Optional[int], batch: Optional[int],
                   device: Optional[str], gpu_layers: Optional[int], template: Union[str, "os.PathLike[str]", None],
                   plugin: str) -> zelko_LlmCreateInput:
    record = zelko_LlmCreateInput()
    record.model_path = _existing(path, call, "model file")
    if mmproj is not None:
        record.mmproj_path = _existing(mmproj, call, "projector file")
    record.plugin_id = _text(plugin, call, "plugin")
    if n_ctx is not None:
        record.n_ctx = _int(n_ctx, call, "n_ctx", 0)
    if threads is not None:
        record.n_threads = _int(threads, call, "threads", 1)
        record.n_threads_batch = record.n_threads
    if threads_batch is not None:
        record.n_threads_batch = _int(threads_batch, call, "threads_batch", 1)
    if batch is not None:
        record.n_batch = _int(batch, call, "batch", 1)
    if gpu_layers is not None:
        _int(gpu_layers, call, "gpu_layers", -1)
    if device is not None and _text(device, call, "device") and device in DEVICE_ALIASES:
        resolved = resolve_device(device, gpu_layers=-1 if gpu_layers is None else gpu_layers, plugin=plugin)
        if resolved.device:
            record.device = resolved.device.encode("utf-8")
        record.n_gpu_layers = resolved.gpu_layers
    else:
        if device:
            record.device = _text(device, call, "device")
        record.n_gpu_layers = gpu_layers or 0
    if template is not None:
        if isinstance(template, str):
            record.chat_template = _text(template, call, "template")
        else:
            record.chat_template_path = _existing(template, call, "template file")
    return record


# ---- Streaming -------------------------------------------------------------------------------------------
class _Channel:
    """Hand-over between the thread that runs the C generation and the one that iterates.

    The worker waits while `_LOOKAHEAD` pieces are unread, so a consumer that stops early costs at most a
    few extra tokens. It never holds a reference to the Stream object, so leaving a loop drops the Stream
    at once and its finaliser stops the generation."""

    _LOOKAHEAD = 4

    def __init__(self) -> None:
        self.cond = threading.Condition()
        self.pending: collections.deque[str] = collections.deque()
        self.stop = False
        self.done = False
        self.error: Optional[BaseException] = None
        self.completion: Optional[Completion] = None

    def on_piece(self, piece: str) -> bool:
        with self.cond:
            if self.stop:
                return False
            self.pending.append(piece)
            self.cond.notify_all()
            while len(self.pending) >= self._LOOKAHEAD and not self.stop:
                self.cond.wait()
            return not self.stop

    def run(self, generate: Callable[[Callable[[str], bool]], Completion]) -> None:
        completion, error = None, None
        try:
            completion = generate(self.on_piece)
        except BaseException as failure:
            error = failure
        with self.cond:
            self.completion, self.error, self.done = completion, error, True
            self.cond.notify_all()


class Stream(Iterator[str]):
    """Iterator over the text pieces of a generation that runs while you iterate.

    Pieces are whole UTF-8 characters and concatenate to the completion's text. Leaving the loop early
    (``break``, an exception, ``close()``) stops the generation after the current token, with stop reason
    "user". After the end, ``completion`` holds the figures. A failed generation raises its ZelkoError from
    the iteration."""

    def __init__(self, generate: Callable[[Callable[[str], bool]], Completion]):
        self._channel = _Channel()
        self._thread = threading.Thread(target=self._channel.run, args=(generate,), name="zelko-stream",
                                         daemon=True)
        self._thread.start()
        _runtime.track_stream(self)

    def __iter__(self) -> "Stream":
        return self

    def __next__(self) -> str:
        channel = self._channel
        with channel.cond:
            while not channel.pending and not channel.done:
                channel.cond.wait()
            if channel.pending:
                piece = channel.pending.popleft()
                channel.cond.notify_all()
                return piece
            error, channel.error = channel.error, None
        self._thread.join()
        if error is not None:
            raise error
        raise StopIteration

    @property
    def completion(self) -> Optional[Completion]:
        """The result once the generation has ended (after the loop, or after close()); else None."""
        return self._channel.completion

    def read(self) -> str:
        """Reads the rest of the stream and returns the whole text (the pieces already taken included)."""
        for _ in self:
            pass
        return self.completion.text if self.completion else ""

    def close(self) -> None:
        """Stops the generation (if still running) and waits for it to end. Safe to call more than once."""
        channel = self._channel
        with channel.cond:
            channel.stop = True
            channel.cond.notify_all()
        if self._thread is not threading.current_thread():
            self._thread.join()

    def __enter__(self) -> "Stream":
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass


# ---- Models ----------------------------------------------------------------------------------------------
class _Generator(Handle):
    """What LLM and VLM share: generate, stream, reset and the statistics."""

    _generate_name = ""
    _reset_name = ""
    _stats_name = ""

    def _make_input(self, call: str, prompt: Prompt, config: zelko_GenerationConfig):
        raise NotImplementedError

    def _run(self, call: str, prompt: Prompt, config: zelko_GenerationConfig,
             on_piece: Optional[Callable[[str], Any]]) -> Completion:
        """One C generate call on the calling thread. A callback that returns False stops the generation;
        one that raises stops it and the exception is re-raised here, traceback included."""
        lib = _runtime.library()
        record = self._make_input(call, prompt, config)
        raised: list[BaseException] = []
        if on_piece is not None:
            def trampoline(piece: Optional[bytes], _user_data: Any) -> bool:
                thread = threading.get_ident()
                self._block(thread, "called from this %s's own on_token callback" % self._kind)
                try:
                    return on_piece(piece.decode("utf-8", "replace") if piece else "") is not False
                except BaseException as failure:
                    raised.append(failure)
                    return False
                finally:
                    self._unblock(thread)
            callback = zelko_TokenCallback(trampoline)   # alive until the call returns
            record.on_token = callback
        output = zelko_LlmGenerateOutput()
        with self._use() as handle:
            since = _runtime.mark()
            status = getattr(lib, self._generate_name)(handle, ctypes.byref(record), ctypes.byref(output))
            error = _runtime.failure(status, self._generate_name, since) if status != 0 else None
        text = _runtime.take_string(output.text)
        if raised:
            raise raised[0]
        if error is not None:
            raise error
        return _completion(output, text)

    def _stream(self, call: str, prompt: Prompt, config: zelko_GenerationConfig) -> Stream:
        # The thread that opens a stream is the one that reads it: a call of its own on this model would wait
        # for the stream's generation while that generation waits for it.
        owner = threading.get_ident()
        with self._use():
            self._block(owner, "a stream of this %s is still open in this thread: read it to the end or "
                               "close it first" % self._kind)

        def generate(on_piece: Callable[[str], bool]) -> Completion:
            try:
                return self._run(call, prompt, config, on_piece)
            finally:
                self._unblock(owner)
        try:
            return Stream(generate)
        except BaseException:
            self._unblock(owner)
            raise

    def reset(self) -> None:
        """Forgets the conversation: the next call starts from an empty context."""
        with self._use() as handle:
            _runtime.call(getattr(_runtime.library(), self._reset_name), handle, name=self._reset_name)

    @property
    def stats(self) -> RuntimeStats:
        """Memory figures and the device label of the loaded model."""
        out = zelko_LlmRuntimeStats()
        with self._use() as handle:
            _runtime.call(getattr(_runtime.library(), self._stats_name), handle, ctypes.byref(out), name=self._stats_name)
            device = self._optional_text(out.device_label)
        return RuntimeStats(out.model_bytes, out.state_bytes, out.aux_memory_bytes, out.resident_bytes, device)


_GENERATE_DOC = """
        Sampling (any of them given turns the sampler on; none given means greedy decoding):
        ``temperature`` (0: greedy), ``top_k`` (0: off), ``top_p`` (1: off), ``min_p`` (0: off),
        ``repeat_penalty`` (0 or 1: off), ``presence_penalty``, ``frequency_penalty``, ``seed`` (below 1:
        a fresh random seed). ``max_tokens`` defaults to 512. ``stop`` is a string or a list of them: the
        text ends before the first one. At most one constraint: ``grammar`` (GBNF text, or a path object
        naming a GBNF file), ``json_schema`` (a dict, or its JSON text) or ``json_mode`` (a JSON object).
        ``on_token(piece)`` receives the text as it is produced (whole UTF-8 characters); returning False
        stops the generation (stop reason "user"); an exception it raises stops the generation and is
        re-raised from this call.
"""


class LLM(_Generator):
    """A text model loaded by a plug-in.

    Args:
        path: the GGUF file.
        n_ctx: context length in tokens (None: the model's trained length).
        threads: CPU threads for generation and prompt processing (None: the back-end's default).
        device: a device alias ("cpu", "gpu", "npu", "hybrid", "auto"), resolved with resolve_device(), or a
            device name as devices() lists it.
        gpu_layers: layers to offload (-1: all, 0: none).
        template: a chat template text, or a path object (pathlib.Path) naming a template file.
        plugin: the plug-in that loads the model.

    Raises NotFoundError (missing file), ModelLoadError, InvalidInputError, PluginError. The object is a
    context manager; the model is also released when the object is garbage-collected. Calls from several
    threads on one object are serialised by the back-end; the GIL is released while C works, so two
    threads on two models run at once.
    """

    _kind = "LLM"
    _destroy_name = "zelko_llm_destroy"
    _generate_name = "zelko_llm_generate"
    _reset_name = "zelko_llm_reset"
    _stats_name = "zelko_llm_get_runtime_stats"

    def __init__(self, path: PathLike, *, n_ctx: Optional[int] = None, threads: Optional[int] = None,
                 device: Optional[str] = None, gpu_layers: Optional[int] = None,
                 template: Union[str, "os.PathLike[str]", None] = None, batch: Optional[int] = None,
                 threads_batch: Optional[int] = None, plugin: str = DEFAULT_PLUGIN) -> None:
        super().__init__()
        self.path = os.fspath(path)
        record = _create_record("zelko_llm_create", path, None, n_ctx=n_ctx, threads=threads,
                                threads_batch=threads_batch, batch=batch, device=device, gpu_layers=gpu_layers,
                                template=template, plugin=plugin)
        lib = _runtime.runtime()
        self._open(lambda out: lib.zelko_llm_create(ctypes.byref(record), out), "zelko_llm_create")

    def __repr__(self) -> str:
        return "zelko.LLM(%r%s)" % (self.path, ", closed" if self.closed else "")

    def _make_input(self, call: str, prompt: Prompt, config: zelko_GenerationConfig) -> zelko_LlmGenerateInput:
        record = zelko_LlmGenerateInput()
        if isinstance(prompt, str):
            record.prompt = _text(prompt, call, "prompt")
        else:
            try:
                ids = [_int(t, call, "each token", 0) for t in prompt]
            except TypeError:
                raise invalid_input(call, "prompt must be a str or a sequence of token ids") from None
            if not ids:
                raise invalid_input(call, "the token list is empty")
            array = (ctypes.c_int32 * len(ids))(*ids)
            record.tokens = array
            record.token_count = len(ids)
        record.config = ctypes.pointer(config)
        return record

    def generate(self, prompt: Prompt, *, max_tokens: Optional[int] = None, temperature: Optional[float] = None,
                 top_k: Optional[int] = None, top_p: Optional[float] = None, min_p: Optional[float] = None,
                 repeat_penalty: Optional[float] = None, presence_penalty: Optional[float] = None,
                 frequency_penalty: Optional[float] = None, seed: Optional[int] = None,
                 stop: Union[str, Iterable[str], None] = None, grammar: Union[str, "os.PathLike[str]", None] = None,
                 json_schema: Union[Mapping[str, Any], str, None] = None, json_mode: bool = False,
                 n_keep: Optional[int] = None, on_token: Optional[Callable[[str], Optional[bool]]] = None
                 ) -> Completion:
        """Generates a continuation of ``prompt`` (a text, or a list of token ids) and returns it with its
        figures. The prompt continues the cached context when it starts with it (prefix reuse).
        """
        config = _generation_config(
            "zelko_llm_generate", max_tokens=max_tokens, temperature=temperature, top_k=top_k, top_p=top_p,
            min_p=min_p, repeat_penalty=repeat_penalty, presence_penalty=presence_penalty,
            frequency_penalty=frequency_penalty, seed=seed, stop=stop, grammar=grammar, json_schema=json_schema,
            json_mode=json_mode, n_keep=n_keep)
        return self._run("zelko_llm_generate", prompt, config, on_token)

    generate.__doc__ += _GENERATE_DOC

    def stream(self, prompt: Prompt, **options: Any) -> Stream:
        """Like generate(), but returns a Stream: iterate it for the text pieces while the model writes.
        ``break`` stops the generation. Takes the same keyword options as generate() except on_token."""
        if "on_token" in options:
            raise invalid_input("zelko_llm_generate", "stream() takes no on_token: iterate the stream instead")
        config = _generation_config("zelko_llm_generate", **_generation_options(options))
        return self._stream("zelko_llm_generate", prompt, config)

    def apply_template(self, messages: Sequence[Message], *, add_generation_prompt: bool = True) -> str:
        """Renders chat messages ({"role": ..., "content": ...} dicts or (role, content) pairs) into a
        prompt with the model's chat template (or the one given at creation). Raises InvalidInputError when
        the model has no usable template."""
        call = "zelko_llm_apply_chat_template"
        records = (zelko_LlmMessage * max(len(messages), 1))()
        for i, message in enumerate(messages):
            role, content = _message_parts(call, message)
            records[i].role = _text(role, call, "role")
            records[i].content = _text(content, call, "content")
        request = zelko_LlmApplyChatTemplateInput()
        request.messages = records
        request.message_count = len(messages)
        request.add_generation_prompt = bool(add_generation_prompt)
        out = zelko_LlmApplyChatTemplateOutput()
        with self._use() as handle:
            since = _runtime.mark()
            status = _runtime.library().zelko_llm_apply_chat_template(handle, ctypes.byref(request), ctypes.byref(out))
            error = _runtime.failure(status, call, since) if status != 0 else None
        prompt = _runtime.take_string(out.prompt)
        if error is not None:
            raise error
        return prompt or ""

    def chat(self, messages: Sequence[Any], *, tools: Optional[Sequence[Mapping[str, Any]]] = None,
             tool_choice: Optional[str] = None, parallel_tool_calls: bool = True,
             template_variables: Optional[Mapping[str, Any]] = None,
             on_event: Optional[Callable[[str, Any], Optional[bool]]] = None, stream: bool = False,
             **options: Any) -> Union[ChatCompletion, Stream]:
        """Answers a conversation: renders ``messages`` with the chat template (adding the assistant's
        turn) and generates from it; the options are those of generate(). Returns a ChatCompletion whose
        ``content``, ``reasoning`` and ``tool_calls`` split what the model wrote.

        With ``tools`` (OpenAI's [{"type": "function", "function": {"name", "description", "parameters"}}]),
        ``tool_choice`` ("auto", "none", "required" or a function's name), ``parallel_tool_calls`` or
        ``template_variables`` (e.g. {"enable_thinking": False}), messages are OpenAI's dicts (role, content,
        tool_calls, tool_call_id, ...): the model's calls are read back in its family's format, and
        "required" or a name constrains it to call with arguments valid under the tool's schema.
        ``on_event(kind, value)`` then receives the output as it comes: ("content", text), ("reasoning",
        text) or ("tool_call", ToolCall); returning False stops the generation. Without any of these,
        ``stream=True`` returns a Stream of the content's pieces instead.

        Text inside the messages is read as text: a message that contains a control token's spelling
        ("<|im_end|>") cannot end its turn or start another one."""
        plain = tools is None and tool_choice is None and template_variables is None and on_event is None \
            and parallel_tool_calls
        if stream:
            if not plain:
                raise invalid_input("zelko_llm_chat", "stream=True does not go with tools: give on_event instead")

            def run(on_piece: Callable[[str], bool]) -> Completion:
                def content(kind: str, value: Any) -> bool:
                    return on_piece(value) if kind == "content" and value else True
                return self._chat(messages, None, None, True, None, content, options)
            return Stream(run)
        return self._chat(messages, tools, tool_choice, parallel_tool_calls, template_variables, on_event, options)

    def _chat(self, messages, tools, tool_choice, parallel_tool_calls, template_variables, on_event,
              options) -> ChatCompletion:
        call = "zelko_llm_chat"

        def as_json(value: Any, what: str) -> bytes:
            try:
                return _text(json.dumps(value, ensure_ascii=False), call, what)
            except (TypeError, ValueError) as failure:
                raise invalid_input(call, "%s cannot be written as JSON: %s" % (what, failure)) from None

        listed = []
        for message in messages:
            if isinstance(message, Mapping):
                listed.append(dict(message))
            elif isinstance(message, Sequence) and not isinstance(message, str) and len(message) == 2:
                listed.append({"role": message[0], "content": message[1]})
            else:
                raise invalid_input(call, "each message must be a dict or a (role, content) pair")
        config = _generation_config(call, **_generation_options(options))
        record = zelko_LlmChatInput()
        record.messages = as_json(listed, "messages")
        if tools is not None:
            record.tools = as_json(list(tools), "tools")
        if tool_choice is not None:
            record.tool_choice = _text(tool_choice, call, "tool_choice")
        if template_variables is not None:
            record.template_variables = as_json(dict(template_variables), "template_variables")
        record.single_tool_call = not parallel_tool_calls
        record.config = ctypes.pointer(config)
        raised: list[BaseException] = []
        if on_event is not None:
            def trampoline(kind: int, text: Optional[bytes], _user_data: Any) -> bool:
                thread = threading.get_ident()
                self._block(thread, "called from this LLM's own on_event callback")
                try:
                    value: Any = text.decode("utf-8", "replace") if text else ""
                    if kind == 2:
                        event = json.loads(value)
                        value = ToolCall(event["id"], event["name"], event["arguments"])
                    return on_event(_EVENT_KINDS.get(kind, str(kind)), value) is not False
                except BaseException as failure:
                    raised.append(failure)
                    return False
                finally:
                    self._unblock(thread)
            callback = zelko_ChatEventCallback(trampoline)  # alive until the call returns
            record.on_event = callback
        output = zelko_LlmChatOutput()
        lib = _runtime.library()
        with self._use() as handle:
            since = _runtime.mark()
            status = lib.zelko_llm_chat(handle, ctypes.byref(record), ctypes.byref(output))
            error = _runtime.failure(status, call, since) if status != 0 else None
        text = _runtime.take_string(output.generation.text)
        content = _runtime.take_string(output.content) or ""
        reasoning = _runtime.take_string(output.reasoning) or ""
        calls = json.loads(_runtime.take_string(output.tool_calls) or "[]")
        if raised:
            raise raised[0]
        if error is not None:
            raise error
        done = _completion(output.generation, text)
        fields = {**done.__dict__, "stop_reason": output.stop_reason.decode("ascii", "replace")}
        return ChatCompletion(**fields, content=content, reasoning=reasoning,
                              tool_calls=tuple(ToolCall(c["id"], c["name"], c["arguments"]) for c in calls))

    def save_cache(self, path: PathLike) -> None:
        """Writes the KV cache (the processed context) to a file."""
        request = zelko_KvCacheSaveInput(_path(path, "zelko_llm_save_kv_cache", "path"))
        out = zelko_KvCacheSaveOutput()
        with self._use() as handle:
            _runtime.call(_runtime.library().zelko_llm_save_kv_cache, handle, ctypes.byref(request), ctypes.byref(out),
                          name="zelko_llm_save_kv_cache")

    def load_cache(self, path: PathLike) -> None:
        """Restores a KV cache written by save_cache() for the same model. Raises NotFoundError for a
        missing file."""
        request = zelko_KvCacheLoadInput(_existing(path, "zelko_llm_load_kv_cache", "cache file"))
        out = zelko_KvCacheLoadOutput()
        with self._use() as handle:
            _runtime.call(_runtime.library().zelko_llm_load_kv_cache, handle, ctypes.byref(request), ctypes.byref(out),
                          name="zelko_llm_load_kv_cache")

    def tokenize(self, text: str, *, add_special: bool = True, parse_special: bool = True) -> list[int]:
        """The model's token ids for ``text``, as generate reads a text prompt with the defaults."""
        request = zelko_LlmTokenizeInput(text.encode("utf-8"), add_special, parse_special)
        out = zelko_LlmTokenizeOutput()
        with self._use() as handle:
            try:
                _runtime.call(_runtime.library().zelko_llm_tokenize, handle, ctypes.byref(request),
                              ctypes.byref(out), name="zelko_llm_tokenize")
                return [out.tokens[i] for i in range(out.count)]
            finally:
                if out.tokens:
                    _runtime.library().zelko_free(ctypes.cast(out.tokens, ctypes.c_void_p))

    @property
    def info(self) -> ModelInfo:
        """Vocabulary size and BOS facts of the model."""
        out = zelko_LlmModelInfo()
        with self._use() as handle:
            _runtime.call(_runtime.library().zelko_llm_get_model_info, handle, ctypes.byref(out),
                          name="zelko_llm_get_model_info")
        return ModelInfo(out.vocab_size, out.bos_token, bool(out.add_bos))


class VLM(_Generator):
    """A text model with a multimodal projector: prompts with images and audio.

    Args as for LLM, plus ``mmproj``, the projector file. In the prompt, the projector's media marker (or
    none: the media then go first) marks where each file goes.
    """

    _kind = "VLM"
    _destroy_name = "zelko_vlm_destroy"
    _generate_name = "zelko_vlm_generate"
    _reset_name = "zelko_vlm_reset"
    _stats_name = "zelko_vlm_get_runtime_stats"

    def __init__(self, path: PathLike, mmproj: PathLike, *, n_ctx: Optional[int] = None,
                 threads: Optional[int] = None, device: Optional[str] = None, gpu_layers: Optional[int] = None,
                 template: Union[str, "os.PathLike[str]", None] = None, batch: Optional[int] = None,
                 threads_batch: Optional[int] = None, plugin: str = DEFAULT_PLUGIN) -> None:
        super().__init__()
        self.path = os.fspath(path)
        record = _create_record("zelko_vlm_create", path, mmproj, n_ctx=n_ctx, threads=threads,
                                threads_batch=threads_batch, batch=batch, device=device, gpu_layers=gpu_layers,
                                template=template, plugin=plugin)
        lib = _runtime.runtime()
        self._open(lambda out: lib.zelko_vlm_create(ctypes.byref(record), out), "zelko_vlm_create")

    def __repr__(self) -> str:
        return "zelko.VLM(%r%s)" % (self.path, ", closed" if self.closed else "")

    def _make_input(self, call: str, prompt: Prompt, config: zelko_GenerationConfig) -> zelko_VlmGenerateInput:
        record = zelko_VlmGenerateInput()
        record.prompt = _text(prompt, call, "prompt")
        record.config = ctypes.pointer(config)
        return record

    @property
    def capabilities(self) -> dict[str, bool]:
        """{"vision": ..., "audio": ...}: which media the projector takes."""
        out = zelko_VlmCapabilities()
        with self._use() as handle:
            _runtime.call(_runtime.library().zelko_vlm_get_capabilities, handle, ctypes.byref(out),
                          name="zelko_vlm_get_capabilities")
        return {"vision": bool(out.supports_vision), "audio": bool(out.supports_audio)}

    def generate(self, prompt: str, *, images: Sequence[PathLike] = (), audio: Sequence[PathLike] = (),
                 **options: Any) -> Completion:
        """Generates from a prompt and media files (``images``, ``audio``: lists of paths). Keyword options
        as LLM.generate(), on_token included. Raises MediaError for a file that cannot be decoded."""
        on_token = options.pop("on_token", None)
        config = _generation_config("zelko_vlm_generate", images=images, audio=audio, **_generation_options(options))
        return self._run("zelko_vlm_generate", prompt, config, on_token)

    def apply_template(self, messages: Sequence[Any]) -> str:
        """Renders chat messages into a prompt with media slots. A message is {"role": ..., "content": ...}
        where the content is a text or a list of parts: {"type": "text", "text": ...}, {"type": "image"}
        or {"type": "audio"} (each media part takes the next file of its kind at generation). The
        assistant's turn is always opened. Raises ZelkoError (ZELKO_ERROR_NOT_SUPPORTED) for a medium the
        projector does not take."""
        call = "zelko_vlm_apply_chat_template"
        keep: list[Any] = []
        records = (zelko_VlmMessage * max(len(messages), 1))()
        for i, message in enumerate(messages):
            if not isinstance(message, Mapping):
                raise invalid_input(call, "a message is a {'role': ..., 'content': ...} dict")
            content = message.get("content") or ""
            parts = [{"type": "text", "text": content}] if isinstance(content, str) else list(content)
            array = (zelko_VlmContentPart * max(len(parts), 1))()
            for j, part in enumerate(parts):
                if not isinstance(part, Mapping) or not part.get("type"):
                    raise invalid_input(call, "a content part is a dict with a 'type'")
                array[j].type = _text(part["type"], call, "a part's type")
                if part.get("text") is not None:
                    array[j].text = _text(part["text"], call, "a part's text")
            keep.append(array)
            records[i].role = _text(message.get("role") or "user", call, "role")
            records[i].parts = array
            records[i].part_count = len(parts)
        request = zelko_VlmApplyChatTemplateInput()
        request.messages = records
        request.message_count = len(messages)
        out = zelko_VlmApplyChatTemplateOutput()
        with self._use() as handle:
            since = _runtime.mark()
            status = _runtime.library().zelko_vlm_apply_chat_template(handle, ctypes.byref(request), ctypes.byref(out))
            error = _runtime.failure(status, call, since) if status != 0 else None
        prompt = _runtime.take_string(out.prompt)
        if error is not None:
            raise error
        return prompt or ""

    def chat(self, messages: Sequence[Any], *, images: Sequence[PathLike] = (), audio: Sequence[PathLike] = (),
             stream: bool = False, **options: Any) -> Union[Completion, Stream]:
        """Answers a conversation with media: renders ``messages`` (see apply_template) and generates with
        the files for its media parts, in order. With ``stream=True`` returns a Stream."""
        prompt = self.apply_template(messages)
        if stream:
            return self.stream(prompt, images=images, audio=audio, **options)
        return self.generate(prompt, images=images, audio=audio, **options)

    def stream(self, prompt: str, *, images: Sequence[PathLike] = (), audio: Sequence[PathLike] = (),
               **options: Any) -> Stream:
        """As generate(), as a Stream of text pieces."""
        config = _generation_config("zelko_vlm_generate", images=images, audio=audio, **_generation_options(options))
        return self._stream("zelko_vlm_generate", prompt, config)


_OPTION_NAMES = ("max_tokens", "temperature", "top_k", "top_p", "min_p", "repeat_penalty", "presence_penalty",
                 "frequency_penalty", "seed", "stop", "grammar", "json_schema", "json_mode", "n_keep")


def _generation_options(options: Mapping[str, Any]) -> dict[str, Any]:
    unknown = sorted(set(options) - set(_OPTION_NAMES))
    if unknown:
        raise TypeError("unexpected generation option(s): %s" % ", ".join(unknown))
    full = {name: None for name in _OPTION_NAMES}
    full["json_mode"] = False
    full.update(options)
    return full


def _message_parts(call: str, message: Message) -> tuple[str, str]:
    if isinstance(message, Mapping):
        return message.get("role") or "user", message.get("content") or ""
    if isinstance(message, (tuple, list)) and len(message) == 2:
        return message[0], message[1]
    raise invalid_input(call, "a message is a {'role': ..., 'content': ...} dict or a (role, content) pair")
