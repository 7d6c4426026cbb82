"""Builds the Python module with the project's CMake build and installs it with the package.

    pip install --no-build-isolation --no-index .

The compiled module is the CMake target talverno_python, built for the interpreter that runs
pip, and links the static processor library: nothing else of talverno is needed at run time.
Needs cmake, a C++20 compiler, Python's headers and pybind11 (Debian: cmake g++ python3-dev
pybind11-dev python3-pybind11).

With TALVERNO_CMAKE_BUILD=DIR in the environment, the module is taken from DIR, a build folder
configured with -DTALVERNO_PYTHON=ON for the same interpreter (only the target is brought up to
date there), instead of a fresh build folder: the Debian package builds it once with the rest.
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig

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
        jobs = str(min(8, os.cpu_count() or 1))
        prebuilt = os.environ.get("TALVERNO_CMAKE_BUILD")
        if prebuilt:
            build = pathlib.Path(prebuilt).resolve()
        else:
            build = pathlib.Path(self.build_temp).resolve() / "cmake"
            self.configure(build)
        subprocess.run(["cmake", "--build", str(build), "--target", ext.target, "--parallel", jobs],
                       check=True)
        suffix = sysconfig.get_config_var("EXT_SUFFIX")
        found = sorted((build / "python" / "talverno").glob("_talverno*.so"))
        if len(found) != 1 or not found[0].name.endswith(suffix):
            raise RuntimeError(f"{build}/python/talverno: expected one built module _talverno{suffix}, "
                               f"found {[f.name for f in found]}")
        built_as.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(found[0], built_as)

    def configure(self, build):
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
        subprocess.run(configure, check=True)


setup(
    version=project_version(),
    packages=["talverno"],
    package_dir={"": "python"},
    package_data={"talverno": ["__init__.pyi", "py.typed"]},
    ext_modules=[CMakeExtension("talverno._talverno", target="talverno_python")],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
