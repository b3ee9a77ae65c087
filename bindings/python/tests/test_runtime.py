"""The runtime from Python: queries, library lookup, the log sink, shutdown at exit, handle release."""
from __future__ import annotations

import gc
import logging
import os
import subprocess
import sys
import textwrap

import pytest

import zelko
from zelko import _runtime
from conftest import fixture, shared


def run_python(code: str, **env: str) -> subprocess.CompletedProcess:
    environment = dict(os.environ, **env)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=environment, timeout=120)


def test_queries():
    assert zelko.version().startswith("v")
    (plugin,) = [p for p in zelko.plugins() if p.id == "llama_cpp"]
    assert plugin.modalities == {"llm", "vlm", "embedding"} and plugin.version
    assert any(device.name for device in zelko.devices())
    (cpu_device,) = [d for d in zelko.devices() if d.name == "CPU"]
    assert 0 < cpu_device.memory_free <= cpu_device.memory_total
    cpu = zelko.resolve_device("cpu")
    assert (cpu.device, cpu.gpu_layers) == (None, 0)
    with pytest.raises(zelko.PluginError):
        zelko.devices("nope")
    # A model placed by alias and by device name.
    for device in ("cpu", zelko.devices()[0].name):
        with zelko.LLM(fixture("llm-bpe.gguf"), n_ctx=256, device=device) as llm:
            assert llm.stats.device


def test_library_lookup_order(monkeypatch):
    monkeypatch.delenv("ZELKO_LIBRARY", raising=False)
    paths = _runtime.candidate_paths()
    assert paths[0].endswith(os.path.join("zelko", "lib", "libzelko.so"))
    assert os.path.join(sys.prefix, "lib", "libzelko.so") in paths
    assert paths[-1] == "libzelko.so"   # the system loader comes last
    monkeypatch.setenv("ZELKO_LIBRARY", "/somewhere/libzelko.so")
    assert _runtime.candidate_paths() == ["/somewhere/libzelko.so"]


def test_a_wrong_zelko_library_is_reported():
    done = run_python("""
        import zelko
        try:
            zelko.plugins()
        except zelko.NotFoundError as error:
            print(error)
    """, ZELKO_LIBRARY="/nonexistent/libzelko.so")
    assert "ZELKO_LIBRARY names '/nonexistent/libzelko.so', which is not a file" in done.stdout, done.stderr


def test_log_lines_reach_the_handler_and_the_logging_module(caplog):
    lines = []
    zelko.set_log_level("INFO")
    try:
        zelko.set_log_handler(lambda level, line: lines.append((level, line)))
        zelko.Embedder(fixture("bert-mean.gguf")).close()
        assert any(level == logging.INFO and "loaded" in line and "bert-mean.gguf" in line for level, line in lines)

        zelko.set_log_handler(None)
        with caplog.at_level(logging.INFO, logger="zelko"):
            zelko.Embedder(fixture("bert-mean.gguf")).close()
        assert any(r.name == "zelko" and r.levelno == logging.INFO and "bert-mean.gguf" in r.getMessage()
                   for r in caplog.records)

        # A handler that raises is ignored: the call still succeeds.
        zelko.set_log_handler(lambda level, line: 1 / 0)
        zelko.Embedder(fixture("bert-mean.gguf")).close()
    finally:
        zelko.set_log_handler(None)
        zelko.set_log_level("WARNING")


def test_runtime_shuts_down_at_exit_with_handles_and_a_stream_still_open():
    done = run_python("""
        import zelko
        zelko.set_log_level("DEBUG")
        zelko.set_log_handler(lambda level, line: print(line, flush=True) if "runtime" in line else None)
        llm = zelko.LLM(%r, n_ctx=256)
        embedder = zelko.Embedder(%r)
        stream = llm.stream("Once upon a time", max_tokens=300)
        next(stream)
        print("leaving", flush=True)
    """ % (shared("stories260K.gguf"), fixture("bert-mean.gguf")))
    assert done.returncode == 0, done.stderr
    assert "leaving" in done.stdout
    assert "stopping zelko runtime" in done.stdout
    assert "cannot deinit" not in done.stdout + done.stderr


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_thousands_of_handles_leave_memory_flat():
    llm_path, bert_path = fixture("llm-bpe.gguf"), fixture("bert-mean.gguf")

    def cycle(i: int) -> None:
        if i % 3 == 0:
            zelko.LLM(llm_path, n_ctx=256, threads=1).close()
        elif i % 3 == 1:
            zelko.LLM(llm_path, n_ctx=256, threads=1)   # released by garbage collection
        else:
            with zelko.Embedder(bert_path) as embedder:
                embedder.embed([[101, 85, 102]])

    for i in range(120):   # allocator and library caches settle
        cycle(i)
    gc.collect()
    before = resident_bytes()
    for i in range(1200):
        cycle(i)
    gc.collect()
    grown = resident_bytes() - before
    assert grown < 4 * 1024 * 1024, "resident memory grew by %d KiB over 1200 handles" % (grown // 1024)
    assert not [h for h in _runtime._live if not h.closed and h.path in (llm_path, bert_path)]
