"""Runtime-level queries: version, plug-ins, devices and device aliases."""
from __future__ import annotations

import ctypes
from dataclasses import dataclass
from typing import Optional

from . import _runtime
from ._records import (MODALITY_EMBEDDING, MODALITY_LLM, MODALITY_VLM, zelko_GetDeviceListInput,
                       zelko_GetDeviceListOutput, zelko_GetDeviceMemoryInput, zelko_GetDeviceMemoryOutput, zelko_GetPluginListOutput, zelko_ResolveDeviceInput,
                       zelko_ResolveDeviceOutput)
from .errors import error_for, invalid_input

DEFAULT_PLUGIN = "llama_cpp"
DEVICE_ALIASES = ("auto", "cpu", "gpu", "npu", "hybrid")


@dataclass(frozen=True)
class Plugin:
    """An installed plug-in: its id, version text and what it can run ("llm", "vlm", "embedding")."""
    id: str
    version: Optional[str]
    modalities: frozenset


@dataclass(frozen=True)
class Device:
    """A compute device a plug-in offers, named as ``device=`` takes it."""
    name: str
    description: str
    memory_total: Optional[int] = None
    """Bytes of memory the device has; None when the plug-in does not say."""
    memory_free: Optional[int] = None
    """Bytes of it free when the list was made; None when the plug-in does not say."""


@dataclass(frozen=True)
class ResolvedDevice:
    """What a device alias turns into: a device name (None: the back-end's default), the number of layers
    to offload, and an advisory note (or None)."""
    device: Optional[str]
    gpu_layers: int
    note: Optional[str]


def _text(value: str, call: str, what: str) -> bytes:
    if not isinstance(value, str):
        raise invalid_input(call, "%s must be a str, not %s" % (what, type(value).__name__))
    if "\0" in value:
        raise invalid_input(call, "%s contains a NUL character" % what)
    return value.encode("utf-8")


def version() -> str:
    """The runtime library's version text."""
    return _runtime.library().zelko_version().decode("utf-8", "replace")


def plugins() -> list[Plugin]:
    """The registered plug-ins, sorted by id. Initialises the runtime (plug-in discovery) when needed.

    Raises ZelkoError when the list cannot be produced."""
    lib = _runtime.runtime()
    out = zelko_GetPluginListOutput()
    _runtime.call(lib.zelko_get_plugin_list, ctypes.byref(out), name="zelko_get_plugin_list")
    ids: list[str] = []
    try:
        for i in range(out.plugin_count):
            ids.append(out.plugin_ids[i].decode("utf-8", "replace"))
    finally:
        lib.zelko_free(ctypes.cast(out.plugin_ids, ctypes.c_void_p))
    result = []
    for plugin_id in ids:
        raw = plugin_id.encode("utf-8")
        version_text = lib.zelko_get_plugin_version(raw)
        bits = ctypes.c_uint32(0)
        modalities = set()
        if lib.zelko_get_plugin_modalities(raw, ctypes.byref(bits)) == 0:
            for bit, name in ((MODALITY_LLM, "llm"), (MODALITY_VLM, "vlm"), (MODALITY_EMBEDDING, "embedding")):
                if bits.value & bit:
                    modalities.add(name)
        result.append(Plugin(plugin_id, version_text.decode("utf-8", "replace") if version_text else None,
                             frozenset(modalities)))
    return result


def devices(plugin: str = DEFAULT_PLUGIN) -> list[Device]:
    """The devices a plug-in can run on. Raises PluginError for an unknown or rejected plug-in."""
    lib = _runtime.runtime()
    request = zelko_GetDeviceListInput(_text(plugin, "zelko_get_device_list", "plugin"))
    out = zelko_GetDeviceListOutput()
    _runtime.call(lib.zelko_get_device_list, ctypes.byref(request), ctypes.byref(out), name="zelko_get_device_list")
    try:
        return [_device(lib, request.plugin_id, out.device_names[i] or b"", out.device_descriptions[i] or b"")
                for i in range(out.device_count)]
    finally:
        lib.zelko_free(ctypes.cast(out.device_names, ctypes.c_void_p))
        lib.zelko_free(ctypes.cast(out.device_descriptions, ctypes.c_void_p))


def _device(lib, plugin_id: bytes, name: bytes, description: bytes) -> Device:
    memory = zelko_GetDeviceMemoryOutput()
    known = lib.zelko_get_device_memory(ctypes.byref(zelko_GetDeviceMemoryInput(plugin_id, name)),
                                        ctypes.byref(memory)) == 0
    return Device(name.decode("utf-8", "replace"), description.decode("utf-8", "replace"),
                  memory.total_bytes if known else None, memory.free_bytes if known else None)


def resolve_device(alias: Optional[str] = "auto", *, gpu_layers: int = -1,
                   plugin: str = DEFAULT_PLUGIN) -> ResolvedDevice:
    """Turns a device alias ("cpu", "gpu", "npu", "hybrid" or "auto"; None means "auto") into the device
    name and layer count a model is created with. ``gpu_layers`` is the count asked for (-1: all).

    Raises InvalidInputError for an unknown alias (status ZELKO_ERROR_UNKNOWN_DEVICE) or a bad argument."""
    lib = _runtime.library()   # needs no zelko_init
    call = "zelko_resolve_device"
    if not isinstance(gpu_layers, int) or gpu_layers < -1:
        raise invalid_input(call, "gpu_layers must be an int, -1 or more")
    request = zelko_ResolveDeviceInput(_text(plugin, call, "plugin"),
                                       _text(alias, call, "alias") if alias is not None else None, gpu_layers)
    out = zelko_ResolveDeviceOutput()
    status = lib.zelko_resolve_device(ctypes.byref(request), ctypes.byref(out))
    device = _runtime.take_string(out.device)
    note = _runtime.take_string(out.note)
    if status != 0:
        # This call never touches the last error: say what was asked instead.
        raise error_for(status, call, "device alias %r" % alias)
    return ResolvedDevice(device, out.n_gpu_layers, note)
