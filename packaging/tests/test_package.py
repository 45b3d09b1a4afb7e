#!/usr/bin/python3
"""The installed tree and the Debian package, as a user outside the project gets them.

`cmake --install` into a temporary prefix that is then moved elsewhere, and `cpack -G DEB`
unpacked into a temporary root: each must hold the programs, the extension, the libraries,
their headers and packages, and the example robot program (examples/robot/) built out of
tree against it alone (find_package, and pkg-config) must load the installed extension and
run teleoperated on `korvo set ... enabled? true`, seeing the gamepad flag and rumbling
joystick 0 on its button 0.

Usage: test_package.py --build DIR --example DIR --cmake PATH --cpack PATH --cxx PATH
Exits 77 (skipped) when a tool it needs is not installed.
"""

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "simulation" / "korvo"
                       / "python"))
from korvo_client import testing  # noqa: E402

SKIPPED = 77
TIMEOUT = 240
ENABLED = "/sim/DS_CONTROL/mode/enabled?"
JOYSTICK = "/sim/DS_CONTROL/joystick/0/"
ARGS = None


def Run(*command, env=None, cwd=None):
    result = subprocess.run([str(part) for part in command], capture_output=True, text=True,
                            timeout=TIMEOUT, env=env, cwd=cwd, stdin=subprocess.DEVNULL)
    if result.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, command))} exited with {result.returncode}:\n"
                             f"{result.stdout}{result.stderr}")
    return result.stdout


def LibDir(prefix):
    """The directory under `prefix` that holds the libraries (lib, or lib/<multiarch>)."""
    found = sorted(prefix.glob("lib*/**/libhalsim.so"))
    assert found, f"no libhalsim.so under {prefix}"
    return found[0].parent


def Needed(path):
    """The shared libraries an ELF file names as needed."""
    output = Run("readelf", "-d", path)
    return [line.split("[", 1)[1].split("]", 1)[0] for line in output.splitlines()
            if "(NEEDED)" in line]


class PackageTest(unittest.TestCase):
    def setUp(self):
        self.m_temp = tempfile.TemporaryDirectory(prefix="halsim-package-")
        self.m_dir = pathlib.Path(self.m_temp.name)

    def tearDown(self):
        self.m_temp.cleanup()

    def CheckTree(self, prefix, *elsewhere):
        libdir = LibDir(prefix)
        expected = [
            prefix / "bin" / "halsim-host",
            prefix / "bin" / "korvo",
            libdir / "libhalsim.so",
            libdir / "libkorvo.so",
            libdir / "libkorvo_server.so",
            libdir / "libdriver_station_korvo.so",
            libdir / "cmake" / "halsim" / "halsimConfig.cmake",
            libdir / "cmake" / "korvo" / "korvoConfig.cmake",
            libdir / "pkgconfig" / "halsim.pc",
            libdir / "pkgconfig" / "korvo-server.pc",
            prefix / "include" / "halsim" / "DriverStationData.h",
            prefix / "include" / "halsim" / "DriverStationSim.h",
            prefix / "include" / "korvo" / "Korvo.h",
            prefix / "include" / "korvo" / "server" / "Server.h",
            prefix / "lib" / "python3" / "dist-packages" / "korvo_client" / "__init__.py",
        ]
        missing = [str(path.relative_to(prefix)) for path in expected if not path.exists()]
        self.assertEqual(missing, [])
        # No package file names the directory it was built or installed in.
        for path in libdir.glob("**/*"):
            if path.suffix in (".cmake", ".pc"):
                text = path.read_text()
                for directory in (ARGS.build, prefix, *elsewhere):
                    self.assertNotIn(str(directory), text, path)
        return libdir

    def CheckReacts(self, program, prefix, libdir):
        """`program` loads the installed extension and runs teleoperated once the installed
        korvo command line enables the robot; it is told that joystick 0 is a gamepad, and
        rumbles it while its button 0 is held."""
        extension = libdir / "libdriver_station_korvo.so"
        with testing.Host(program, extensions=[extension]) as host:
            korvo = [prefix / "bin" / "korvo", "--connect", f"127.0.0.1:{host.port}"]
            Run(*korvo, "set", ENABLED, "true")
            self.assertTrue(host.wait_for_stdout("robot: teleoperated", timeout=10),
                            host.stdout + host.stderr)
            Run(*korvo, "set", JOYSTICK + "gamepad?", "true")
            Run(*korvo, "wait", "/halsim/ds/joystick/0/gamepad", "true")
            Run(*korvo, "set", JOYSTICK + "buttons", "--type", "boolean[]", "[true]")
            Run(*korvo, "wait", "/halsim/ds/joystick/0/rumble", "[1, 0.5]")
            Run(*korvo, "set", ENABLED, "false")
            Run(*korvo, "wait", "/halsim/ds/joystick/0/rumble", "[0, 0]")
            self.assertEqual(host.stop(), 0, host.stderr)

    def CheckHostRuns(self, prefix, libdir):
        Run(prefix / "bin" / "halsim-host", "--help")
        extension = libdir / "libdriver_station_korvo.so"
        korvo = [prefix / "bin" / "korvo"]
        with testing.Host(prefix / "bin" / "halsim-host", extensions=[extension]) as host:
            korvo += ["--connect", f"127.0.0.1:{host.port}"]
            Run(*korvo, "set", ENABLED, "true")
            self.assertEqual(Run(*korvo, "get", ENABLED), "true\n")
            Run(*korvo, "set", ENABLED, "false")
            self.assertEqual(host.stop(), 0, host.stderr)

    def BuildWithCMake(self, prefix, name):
        build = self.m_dir / name
        Run(ARGS.cmake, "-S", ARGS.example, "-B", build, f"-DCMAKE_PREFIX_PATH={prefix}",
            f"-DCMAKE_CXX_COMPILER={ARGS.cxx}", "-DCMAKE_BUILD_TYPE=Release")
        Run(ARGS.cmake, "--build", build)
        return build / "example_robot"

    def test_cmake_install_is_relocatable(self):
        installed = self.m_dir / "installed"
        Run(ARGS.cmake, "--install", ARGS.build, "--prefix", installed)
        prefix = self.m_dir / "moved"
        installed.rename(prefix)
        libdir = self.CheckTree(prefix, installed)
        self.CheckHostRuns(prefix, libdir)

        self.CheckReacts(self.BuildWithCMake(prefix, "with-cmake"), prefix, libdir)

        environment = dict(os.environ, PKG_CONFIG_PATH=str(libdir / "pkgconfig"))
        flags = Run("pkg-config", "--cflags", "--libs", "halsim", env=environment).split()
        program = self.m_dir / "with-pkg-config"
        Run(ARGS.cxx, "-std=c++20", "-o", program, ARGS.example / "Robot.cpp", *flags)
        self.CheckReacts(program, prefix, libdir)
        extension = Run("pkg-config", "--variable=driver_station_extension", "halsim",
                        env=environment).strip()
        self.assertTrue(pathlib.Path(extension).is_file(), extension)

    def test_debian_package(self):
        Run(ARGS.cpack, "-G", "DEB", "--config", ARGS.build / "CPackConfig.cmake", "-B",
            self.m_dir / "deb", cwd=self.m_dir)
        packages = sorted((self.m_dir / "deb").glob("*.deb"))
        self.assertEqual(len(packages), 1, packages)
        root = self.m_dir / "root"
        Run("dpkg-deb", "-x", packages[0], root)
        prefix = root / "usr"
        libdir = self.CheckTree(prefix)

        # Every library the programs and libraries need comes from the package itself or
        # from a package it depends on.
        depends = {part.strip().split(" ")[0]
                   for part in Run("dpkg-deb", "-f", packages[0], "Depends").split(",")}
        ours = {path.name for path in libdir.glob("*.so")}
        binaries = [*(prefix / "bin").iterdir(), *libdir.glob("*.so")]
        for needed in sorted({lib for binary in binaries for lib in Needed(binary)} - ours):
            with self.subTest(library=needed):
                owners = {line.split(":", 1)[0]
                          for line in Run("dpkg", "-S", f"*/{needed}").splitlines()}
                self.assertTrue(owners & depends, f"{needed} comes from {owners}, "
                                f"the package depends on {sorted(depends)}")

        self.CheckHostRuns(prefix, libdir)
        self.CheckReacts(self.BuildWithCMake(prefix, "against-deb"), prefix, libdir)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ("--build", "--example", "--cmake", "--cpack", "--cxx"):
        parser.add_argument(option, required=True, type=pathlib.Path)
    ARGS, rest = parser.parse_known_args()
    for tool in ("dpkg-deb", "dpkg-shlibdeps", "dpkg", "readelf", "pkg-config"):
        if shutil.which(tool) is None:
            print(f"skipped: {tool} is not installed", file=sys.stderr)
            return SKIPPED
    result = unittest.main(argv=[sys.argv[0], *rest], exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
