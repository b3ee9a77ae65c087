"""Packaging switch: a tree with the runtime library copied into src/zelko/lib/ (what the project's wheel
build does) makes a platform wheel; a plain tree makes a pure one that looks for the library elsewhere."""
import sys
from pathlib import Path

from setuptools import setup
from setuptools.dist import Distribution

BUNDLED = any((Path(__file__).parent / "src" / "zelko" / "lib").glob("*.so*"))


class PlatformDistribution(Distribution):
    def has_ext_modules(self):
        return BUNDLED


cmdclass = {}
if BUNDLED:
    from setuptools.command.bdist_wheel import bdist_wheel

    class PlatformWheel(bdist_wheel):
        # ctypes only: any Python 3 on this platform can use the wheel.
        def get_tag(self):
            _python, _abi, platform = super().get_tag()
            return "py3", "none", platform

    cmdclass["bdist_wheel"] = PlatformWheel

setup(distclass=PlatformDistribution, cmdclass=cmdclass)
