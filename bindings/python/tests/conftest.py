"""Shared pieces of the Python suite.

Run by CTest (test python.pytest) with PYTHONPATH at the package source, ZELKO_LIBRARY at the built
runtime, ZELKO_CLI at the zelko program (the C API's own answers to compare with), ZELKO_FIXTURES_DIR at
the generated models and ZELKO_SHARED_MODELS at the third-party ones. A test whose file is missing skips
and says which.
"""
from __future__ import annotations

import json
import os
import subprocess
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
SOURCE_DIR = Path(os.environ.get("ZELKO_SOURCE_DIR", HERE.parents[2]))
FIXTURES = Path(os.environ.get("ZELKO_FIXTURES_DIR", SOURCE_DIR / "build" / "root" / "fixtures"))
SHARED = Path(os.environ.get("ZELKO_SHARED_MODELS", SOURCE_DIR.parent / "shared" / "models"))

os.environ.setdefault("GGML_NO_BACKTRACE", "1")


def fixture(name: str) -> str:
    path = FIXTURES / name
    if not path.is_file():
        pytest.skip("generated fixture %s not found (CTest's fixtures.generate makes it)" % path)
    return str(path)


def shared(name: str) -> str:
    path = SHARED / name
    if not path.is_file():
        pytest.skip("third-party model %s not found" % path)
    return str(path)


def cli(*args: str) -> dict:
    """Runs the zelko program with --json and returns its parsed answer."""
    program = os.environ.get("ZELKO_CLI")
    if not program or not Path(program).is_file():
        pytest.skip("the zelko program is not available (ZELKO_CLI)")
    done = subprocess.run([program, *args, "--json"], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.fixture(scope="session")
def stories() -> str:
    return shared("stories260K.gguf")


@pytest.fixture(scope="session")
def stories_llm(stories):
    import zelko
    with zelko.LLM(stories, n_ctx=512, threads=2) as llm:
        yield llm
