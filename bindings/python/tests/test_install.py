"""The package as users install it: the wheel with the runtime bundled, in a virtual environment of its
own with nothing else on its path, and `pip install bindings/python` over an installed runtime; the
examples run from there."""
from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import SOURCE_DIR, fixture, shared

PACKAGE = SOURCE_DIR / "bindings" / "python"
EXAMPLES = SOURCE_DIR / "examples" / "python"


def run(*command, env=None, cwd=None) -> str:
    done = subprocess.run([str(c) for c in command], capture_output=True, text=True, env=env, cwd=cwd,
                          timeout=300)
    assert done.returncode == 0, "%s\n%s\n%s" % (" ".join(map(str, command)), done.stdout, done.stderr)
    return done.stdout


@pytest.fixture(scope="module")
def prefix(tmp_path_factory) -> Path:
    """The project installed as `cmake --install` does it."""
    build = os.environ.get("ZELKO_BUILD_DIR")
    if not build or not shutil.which("cmake"):
        pytest.skip("needs the build folder (ZELKO_BUILD_DIR) and cmake")
    target = tmp_path_factory.mktemp("prefix")
    run("cmake", "--install", build, "--prefix", target)
    return target


def clean_env(**extra: str) -> dict:
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "ZELKO_LIBRARY", "ZELKO_PLUGIN_PATH")}
    env.update(extra)
    return env


def venv(where: Path, system_site_packages: bool = False) -> Path:
    run(sys.executable, "-m", "venv", "--without-pip", *(["--system-site-packages"] if system_site_packages else []),
        where)
    return where / "bin" / "python"


def test_wheel_bundles_the_runtime(prefix, tmp_path):
    dist = tmp_path / "dist"
    wheel = Path(run(sys.executable, PACKAGE / "build_wheel.py", "--lib-dir", prefix / "lib", "--out", dist)
                 .strip().splitlines()[-1])
    assert wheel.name.endswith("-py3-none-linux_x86_64.whl")
    python = venv(tmp_path / "venv")
    run(sys.executable, "-m", "pip", "--python", python, "install", "--quiet", "--no-deps", "--no-index", wheel)
    out = run(python, "-c", """if True:
        import zelko
        print([p.id for p in zelko.plugins()])
        with zelko.LLM(%r, n_ctx=256, threads=2) as llm:
            print(llm.generate("Once upon a time", max_tokens=8).text)
        print(zelko.library_path())
    """ % shared("stories260K.gguf"), env=clean_env(), cwd=tmp_path)
    plugins, text, library = out.splitlines()[-3:]
    assert plugins == "['llama_cpp']"
    assert text == ", there was a little girl"
    assert library.startswith(str(tmp_path / "venv")) and library.endswith("zelko/lib/libzelko.so")


def test_source_install_with_the_runtime_elsewhere_and_the_examples(prefix, tmp_path):
    source = tmp_path / "source"   # pip builds in the tree: keep the checkout clean
    shutil.copytree(PACKAGE, source, ignore=shutil.ignore_patterns("tests", "build", "*.egg-info", "__pycache__"))
    python = venv(tmp_path / "venv", system_site_packages=True)   # setuptools from the system, offline
    run(sys.executable, "-m", "pip", "--python", python, "install", "--quiet", "--no-deps", "--no-index",
        "--no-build-isolation", source)
    env = clean_env(ZELKO_LIBRARY=str(prefix / "lib" / "libzelko.so"))
    out = run(python, EXAMPLES / "stream.py", shared("stories260K.gguf"), env=env, cwd=tmp_path)
    assert out.startswith("Once upon a time, there was a little girl named Lily.")
    out = run(python, EXAMPLES / "json_schema.py", shared("stories260K.gguf"), env=env, cwd=tmp_path)
    import json
    assert set(json.loads(out)) == {"name", "age", "likes"}
    out = run(python, EXAMPLES / "embed_rank.py", fixture("bert-mean.gguf"), fixture("rerank.gguf"), env=env,
              cwd=tmp_path)
    assert "by embedding:" in out and "by reranker:" in out
