#!/usr/bin/python3
"""The installed tree and the Debian package, as a user outside the project gets them.

`cmake --install` into a temporary prefix that is then moved elsewhere, and `cpack -G DEB`
unpacked into a temporary root: each must hold the programs, the extension, the libraries
(with their SONAME versions), their headers and packages, and the documents, and

- the example robot program (examples/robot/) built out of tree against it alone
  (find_package, and pkg-config) must load the installed extension and run teleoperated on
  `korvo set ... enabled? true`, seeing the gamepad flag and rumbling joystick 0 on its
  button 0;
- a program on the protocol alone (its messages, the server's handling of one, recordings)
  must build with pkg-config's korvo-server and run;
- the robot program of the README, built from the README's own files and commands, must get
  with no option what every program on the host library gets: the default extensions (the
  control table), the robot's view from its start, its console, its telemetry under /robot/,
  and the README's session must run against it, and a replay on real time must leave it
  disabled; one whose hook blocks must have it named, and one whose hook throws must turn the
  code light off and end with status 1;
- the installed examples run from the documents' directory against the installed host.

A build without tests (-DBUILD_TESTING=OFF) must configure with no GoogleTest.

Usage: test_package.py --build DIR --source DIR --cmake PATH --cpack PATH --cxx PATH
Exits 77 (skipped) when a tool it needs is not installed.
"""

import argparse
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "simulation" / "korvo"
                       / "python"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from korvo_client import testing  # noqa: E402
from readme import Snippets  # noqa: E402

SKIPPED = 77
TIMEOUT = 240
ENABLED = "/sim/DS_CONTROL/mode/enabled?"
CODE = "/halsim/robot/code_running"
STUCK = "/halsim/robot/stuck_hook"
SKIPPED = "/halsim/robot/skipped_periods"
DOCS = pathlib.Path("share", "doc", "driver-station-sim")
# Where the README's own robot program stands for an installed tree.
README_PREFIX = "/opt/halsim"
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


def Soname(path):
    """The SONAME an ELF library gives itself."""
    for line in Run("readelf", "-d", path).splitlines():
        if "(SONAME)" in line:
            return line.split("[", 1)[1].split("]", 1)[0]
    return None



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
            prefix / DOCS / "README.md",
            prefix / DOCS / "protocol.md",
            prefix / DOCS / "examples" / "robot" / "Robot.cpp",
            prefix / DOCS / "examples" / "robot" / "CMakeLists.txt",
            prefix / DOCS / "examples" / "teleop.py",
            prefix / DOCS / "examples" / "practice_match.sh",
        ]
        missing = [str(path.relative_to(prefix)) for path in expected if not path.exists()]
        self.assertEqual(missing, [])
        self.assertFalse((prefix / DOCS / "examples" / "tests").exists(), "the project's tests")
        self.assertTrue(os.access(prefix / DOCS / "examples" / "practice_match.sh", os.X_OK))
        # The libraries that programs link are named by their version; the extensions, loaded
        # by path, are not.
        for library in ("libhalsim", "libkorvo", "libkorvo_server"):
            with self.subTest(library=library):
                self.assertEqual(Soname(libdir / f"{library}.so"), f"{library}.so.0.1")
                self.assertTrue((libdir / f"{library}.so.0.1").is_file())
        self.assertEqual(Soname(libdir / "libdriver_station_korvo.so"), "libdriver_station_korvo.so")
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

    def BuildOwnRobot(self, prefix, name, source=None):
        """The README's own robot program, from the README's files and commands, built against
        `prefix`; `source` replaces its Robot.cpp."""
        snippets = Snippets((ARGS.source / "README.md").read_text())
        directory = self.m_dir / name
        (directory / "my_robot").mkdir(parents=True)
        for snippet, file in (("own-robot-cmake", "CMakeLists.txt"), ("own-robot-cpp", "Robot.cpp")):
            language, body = snippets[snippet]
            self.assertEqual(body.splitlines()[0][2:].strip(), f"my_robot/{file}")
            (directory / "my_robot" / file).write_text(body + "\n")
        if source is not None:
            shutil.copy(source, directory / "my_robot" / "Robot.cpp")
        language, body = snippets["own-robot-build"]
        build, run = body.splitlines()
        self.assertEqual(run, "my_robot/build/my_robot")
        environment = dict(os.environ, CXX=str(ARGS.cxx))
        Run("bash", "-c", build.replace(README_PREFIX, str(prefix)), cwd=directory,
            env=environment)
        return directory / run

    def CheckOwnRobot(self, prefix):
        """The README's robot program, with no option, gets what the host library gives every
        program, and the README's session runs against it. Returns the program."""
        program = self.BuildOwnRobot(prefix, "own-robot")
        typo = subprocess.run([program, "--clok", "manual"], capture_output=True, text=True,
                              timeout=TIMEOUT, stdin=subprocess.DEVNULL)
        self.assertEqual(typo.returncode, 2, typo.stdout + typo.stderr)
        self.assertIn('my_robot: unknown option "--clok"; did you mean "--clock"?', typo.stderr)
        with testing.Host(program) as host:
            entries = host.entries()
            self.assertTrue(host.wait_for_stderr("loaded 2 default extensions"), host.stderr)
            self.assertIn(ENABLED, entries)
            self.assertIn("/sim/MATCH/phase", entries)
            self.assertIs(entries["/halsim/ds/enabled"], False)
            self.assertIs(entries[CODE], True)
            language, session = Snippets((ARGS.source / "README.md").read_text())[
                "own-robot-session"]
            connect = f"127.0.0.1:{host.port}"
            result = subprocess.run(
                ["bash", "-c", session.replace(README_PREFIX, str(prefix))], cwd=self.m_dir,
                env=dict(os.environ, KORVO_CONNECT=connect), capture_output=True, text=True,
                timeout=TIMEOUT, stdin=subprocess.DEVNULL)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertGreaterEqual(host.entries()["/robot/teleop_periods"], 1)
            self.assertEqual(host.entries()["/robot/stick_y"], -0.5)
            self.assertIs(host.entries()["/halsim/ds/enabled"], False)
            host.wait_for_entry("/halsim/console/lines", lambda lines: "teleoperated" in lines)

            # The view follows an enable as soon as it is made.
            korvo = [prefix / "bin" / "korvo", "--connect", connect]
            Run(*korvo, "set", ENABLED, "true")
            self.assertEqual(Run(*korvo, "get", "/halsim/ds/enabled"), "true\n")
            Run(*korvo, "set", ENABLED, "false")

            # A replay on real time that ends with the robot enabled and driving leaves it
            # disabled, its stick let go.
            recording = self.m_dir / "real-time.jsonl"
            recording.write_text("\n".join([
                '{"format":"korvo-recording","version":1,"clock":"real"}',
                f'{{"time_ns":0,"op":"set","key":"{ENABLED}","type":"boolean","value":true}}',
                f'{{"time_ns":0,"op":"set","key":"{JOYSTICK}axes","type":"double[]",'
                '"value":[0,-0.5]}',
                '{"time_ns":200000000,"end":true}', ""]))
            self.assertIn("; the robot is left disabled", Run(*korvo, "replay", recording))
            self.assertEqual(Run(*korvo, "get", ENABLED), "false\n")
            self.assertEqual(Run(*korvo, "get", JOYSTICK + "axes"), "[0,0]\n")
            self.assertEqual(host.stop(), 0, host.stderr)
        return program

    def CheckAbortingRobot(self, prefix):
        """What a robot printed just before it aborted reaches the terminal, whole."""
        program = self.BuildOwnRobot(prefix, "aborting",
                                     pathlib.Path(__file__).parent / "robots" / "Aborting.cpp")
        with testing.Host(program) as host:
            # The host may be gone before it answers.
            subprocess.run([prefix / "bin" / "korvo", "--connect", f"127.0.0.1:{host.port}",
                            "set", ENABLED, "true"], capture_output=True, timeout=TIMEOUT,
                           stdin=subprocess.DEVNULL)
            self.assertTrue(host.wait_for_stderr("calibrating failed: no gyro\n"),
                            host.stderr[-300:])
            self.assertEqual(host.stop(), -signal.SIGABRT, host.stderr[-300:])
        lines = host.stderr.splitlines()
        burst = [f"calibrating {i}{'.' * 60}" for i in range(4000)] + [
            "calibrating failed: no gyro"]
        self.assertEqual([line for line in lines if line.startswith("calibrating ")], burst,
                         host.stderr[-300:])

    def CheckThrowingRobot(self, prefix):
        program = self.BuildOwnRobot(prefix, "throwing",
                                     pathlib.Path(__file__).parent / "robots" / "Throwing.cpp")
        with testing.Host(program) as host:
            korvo = [prefix / "bin" / "korvo", "--connect", f"127.0.0.1:{host.port}"]
            Run(*korvo, "set", ENABLED, "true")
            Run(*korvo, "wait", STUCK, "TeleopInit")
            Run(*korvo, "wait", CODE, "false")
            host.wait_for_entry("/halsim/console/lines", lambda lines: any(
                "TeleopPeriodic threw std::runtime_error: no motors" in line for line in lines))
            host.wait_for_entry(STUCK, lambda hook: hook == "")
            # The 1.5 s in TeleopInit skipped about 75 periods of 20 ms.
            self.assertGreaterEqual(host.entries()[SKIPPED], 50)
            self.assertEqual(Run(*korvo, "get", ENABLED), "true\n", "the host still serves")
            self.assertEqual(host.stop(), 1, host.stderr)
        self.assertIn("exit status 1", host.stderr)

    def CheckExamples(self, prefix, robot, own):
        """The examples, run from the documents' directory with the installed korvo and
        Python client; the CI check on `robot`, the example robot built out of tree, and on
        `own`, the README's robot, which publishes no /robot/speed."""
        examples = prefix / DOCS / "examples"
        with testing.Host(prefix / "bin" / "halsim-host") as host:
            connect = f"127.0.0.1:{host.port}"
            environment = dict(os.environ, PATH=f"{prefix / 'bin'}:{os.environ['PATH']}",
                               CONNECT=connect, AUTO_SECONDS="1", PAUSE_SECONDS="1",
                               TELEOP_SECONDS="1",
                               PYTHONPATH=str(prefix / "lib" / "python3" / "dist-packages"))
            Run("bash", examples / "practice_match.sh", cwd=self.m_dir, env=environment)
            Run("/usr/bin/python3", examples / "teleop.py", "--url", f"ws://{connect}/ws",
                "--drive", "0.5", cwd=self.m_dir, env=environment)
            self.assertEqual(host.stop(), 0, host.stderr)
        environment.pop("KORVO", None)
        passed = Run("bash", examples / "check_match.sh", cwd=self.m_dir,
                     env=dict(environment, ROBOT=str(robot), PORT=str(testing.free_port())))
        self.assertIn("the robot passed", passed)
        failed = subprocess.run(["bash", examples / "check_match.sh"], cwd=self.m_dir,
                                env=dict(environment, ROBOT=str(own),
                                         PORT=str(testing.free_port())),
                                capture_output=True, text=True, timeout=TIMEOUT,
                                stdin=subprocess.DEVNULL)
        self.assertEqual(failed.returncode, 1, failed.stdout + failed.stderr)
        self.assertIn("check failed: cannot read /robot/speed", failed.stderr)

    def BuildWithCMake(self, prefix, name):
        build = self.m_dir / name
        Run(ARGS.cmake, "-S", ARGS.source / "examples" / "robot", "-B", build,
            f"-DCMAKE_PREFIX_PATH={prefix}",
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

        robot = self.BuildWithCMake(prefix, "with-cmake")
        self.CheckReacts(robot, prefix, libdir)
        own = self.CheckOwnRobot(prefix)
        self.CheckThrowingRobot(prefix)
        self.CheckAbortingRobot(prefix)
        self.CheckExamples(prefix, robot, own)

        environment = dict(os.environ, PKG_CONFIG_PATH=str(libdir / "pkgconfig"))
        flags = Run("pkg-config", "--cflags", "--libs", "halsim", env=environment).split()
        program = self.m_dir / "with-pkg-config"
        Run(ARGS.cxx, "-std=c++20", "-o", program, ARGS.source / "examples" / "robot" / "Robot.cpp",
            *flags)
        self.CheckReacts(program, prefix, libdir)
        extension = Run("pkg-config", "--variable=driver_station_extension", "halsim",
                        env=environment).strip()
        self.assertTrue(pathlib.Path(extension).is_file(), extension)

        # A program on the protocol alone: the messages, the server's handling of one and
        # recordings, from the installed headers and libkorvo_server.so.
        flags = Run("pkg-config", "--cflags", "--libs", "korvo-server", env=environment).split()
        program = self.m_dir / "protocol-client"
        Run(ARGS.cxx, "-std=c++20", "-o", program,
            pathlib.Path(__file__).parent / "clients" / "Protocol.cpp", *flags)
        self.assertEqual(Run(program), "/test/speed 0.5\n")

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
        ours = {path.name for path in libdir.glob("*.so*")}
        binaries = [*(prefix / "bin").iterdir(), *libdir.glob("*.so")]
        for needed in sorted({lib for binary in binaries for lib in Needed(binary)} - ours):
            with self.subTest(library=needed):
                owners = {line.split(":", 1)[0]
                          for line in Run("dpkg", "-S", f"*/{needed}").splitlines()}
                self.assertTrue(owners & depends, f"{needed} comes from {owners}, "
                                f"the package depends on {sorted(depends)}")

        self.CheckHostRuns(prefix, libdir)
        self.CheckReacts(self.BuildWithCMake(prefix, "against-deb"), prefix, libdir)
        self.CheckOwnRobot(prefix)

    def test_a_build_without_tests_needs_no_test_tools(self):
        build = self.m_dir / "no-tests"
        Run(ARGS.cmake, "-S", ARGS.source, "-B", build, "-DBUILD_TESTING=OFF",
            "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON", f"-DCMAKE_CXX_COMPILER={ARGS.cxx}")
        targets = Run(ARGS.cmake, "--build", build, "--target", "help")
        for wanted in ("halsim-host", "korvo_cli", "driver_station_korvo", "halsim"):
            self.assertIn(f"... {wanted}\n", targets)
        for unwanted in ("halsim_tests", "korvo_server_tests", "bench_notification"):
            self.assertNotIn(unwanted, targets)
        self.assertFalse((build / "CTestTestfile.cmake").exists() and
                         "add_test" in (build / "CTestTestfile.cmake").read_text())


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ("--build", "--source", "--cmake", "--cpack", "--cxx"):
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
