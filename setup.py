"""Builds the Python module with the project's CMake build and installs it with the package.

    pip install --no-build-isolation --no-index .

The compiled module is the CMake target talverno_python, built for the interpreter that runs
pip, and links the static processor library: nothing else of talverno is needed at run time.
Needs cmake, a C++20 compiler, Python's headers and pybind11 (Debian: cmake g++ python3-dev
pybind11-dev python3-pybind11).
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(talverno VERSION (\S+)", text).group(1)


class CMakeExtension(Extension):
    def __init__(self, name, target):
        super().__init__(name, sources=[])
        self.target = target


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        built_as = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve()
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DTALVERNO_PYTHON=ON",
            f"-DPython_EXECUTABLE={sys.executable}",
        ]
        try:
            import pybind11
            configure.append(f"-Dpybind11_DIR={pybind11.get_cmake_dir()}")
        except ImportError:
            pass  # CMake looks in its usual places
        jobs = str(min(8, os.cpu_count() or 1))
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", ext.target, "--parallel", jobs],
                       check=True)
        found = sorted((build / "python" / "talverno").glob("_talverno*.so"))
        if len(found) != 1:
            raise RuntimeError(f"{build}/python/talverno: expected one built module, found {found}")
        built_as.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(found[0], built_as)


setup(
    version=project_version(),
    packages=["talverno"],
    package_dir={"": "python"},
    package_data={"talverno": ["__init__.pyi", "py.typed"]},
    ext_modules=[CMakeExtension("talverno._talverno", target="talverno_python")],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
