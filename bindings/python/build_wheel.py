#!/usr/bin/env python3
"""Builds the zelko wheel with the runtime library and the llama.cpp plug-in bundled inside.

    python3 bindings/python/build_wheel.py --lib-dir PREFIX/lib --out DIST

LIB_DIR is the folder that holds libzelko.so and llama_cpp/zelko_plugin.so, best an installed tree
(`cmake --install build/root --prefix PREFIX`), whose libraries carry only relative run paths. The package
source is copied to a scratch folder with the libraries under zelko/lib/, and built there with pip, offline
and without build isolation (setuptools must be importable). Prints the wheel's path.
"""
from __future__ import annotations

import argparse
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lib-dir", required=True, type=Path,
                        help="folder with libzelko.so and llama_cpp/zelko_plugin.so")
    parser.add_argument("--out", required=True, type=Path, help="folder the wheel is written to")
    args = parser.parse_args()

    runtime = args.lib_dir / "libzelko.so"
    plugin = args.lib_dir / "llama_cpp" / "zelko_plugin.so"
    for needed in (runtime, plugin):
        if not needed.is_file():
            print("build_wheel: %s is missing (build and install the project first)" % needed, file=sys.stderr)
            return 1

    args.out.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="zelko-wheel-") as scratch:
        staging = Path(scratch) / "zelko"
        shutil.copytree(HERE, staging, ignore=shutil.ignore_patterns(
            "tests", "build", "dist", "*.egg-info", "__pycache__", "lib", "CMakeLists.txt"))
        lib = staging / "src" / "zelko" / "lib"
        (lib / "llama_cpp").mkdir(parents=True)
        shutil.copy2(runtime, lib / "libzelko.so")
        shutil.copy2(plugin, lib / "llama_cpp" / "zelko_plugin.so")
        before = set(args.out.glob("zelko-*.whl"))
        subprocess.run([sys.executable, "-m", "pip", "wheel", "--no-deps", "--no-build-isolation", "--no-index",
                        "--quiet", "--wheel-dir", str(args.out), str(staging)], check=True)
    built = sorted(set(args.out.glob("zelko-*.whl")) - before) or sorted(args.out.glob("zelko-*-linux_*.whl"))
    if not built:
        print("build_wheel: pip wrote no wheel", file=sys.stderr)
        return 1
    print(built[-1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
