"""The practice match through the korvo command line, as a CI script under `set -e` drives
it: a start or an abort that is taken exits 0, and one that is refused exits 1 with the
sequencer's reason, every time; so do the periods it refuses and writes back.

Usage: command_line.py --host PATH --extension PATH --match PATH --korvo PATH [--rounds N]
Exits 77 (skipped) when one of them has not been built.
"""

import argparse
import os
import pathlib
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "korvo" / "python"))
from korvo_client import testing  # noqa: E402

MATCH = "/sim/MATCH/"
TIMEOUT = 20
SKIPPED = 77
ARGS = None


class MatchCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = testing.Host(ARGS.host, extensions=[ARGS.extension, ARGS.match]).start()

    @classmethod
    def tearDownClass(cls):
        status = cls.host.stop(signal.SIGINT)
        assert status == 0, f"halsim-host exited with {status}: {cls.host.stderr}"

    def Korvo(self, *arguments):
        return subprocess.run(
            [ARGS.korvo, "--connect", f"127.0.0.1:{self.host.port}", *arguments],
            capture_output=True, text=True, timeout=TIMEOUT, stdin=subprocess.DEVNULL,
            env={k: v for k, v in os.environ.items() if k != "KORVO_TOKEN"})

    def Set(self, key, *value):
        return self.Korvo("set", MATCH + key, *value)

    def setUp(self):
        # Long periods: no match ends by itself within a round.
        self.assertEqual(self.Set("auto_s", "600").returncode, 0)
        self.Set("command", "abort")

    def test_start_and_abort_rounds_never_fail_falsely(self):
        failures = []
        for round_ in range(ARGS.rounds):
            for command in ("start", "abort"):
                result = self.Set("command", command)
                if (result.returncode, result.stdout) != (0, f'{MATCH}command = "{command}"\n'):
                    failures.append(f"round {round_} {command}: exit {result.returncode}, "
                                    f"{result.stdout.strip()} {result.stderr.strip()}")
        self.assertEqual(failures, [], f"{len(failures)} of {2 * ARGS.rounds} failed")

    def test_refused_commands_and_periods_exit_1_with_the_reason_every_time(self):
        self.assertEqual(self.Set("command", "start").returncode, 0)
        cases = [
            # arguments, standard output, the reason on standard error
            (["command", "start"], f'{MATCH}command = "start" (refused)\n',
             "korvo: start refused: a match is running; abort it first"),
            (["auto_s", "--", "-1"], f"{MATCH}auto_s = 600 (written back)\n",
             "korvo: auto_s refused: seconds from 0 to 3600 expected; keeps 600"),
            (["teleop_s", "3600.5"], f"{MATCH}teleop_s = 135 (written back)\n",
             "korvo: teleop_s refused: seconds from 0 to 3600 expected; keeps 135"),
            (["pause_s", "soon"], f"{MATCH}pause_s = 1 (written back)\n",
             "korvo: pause_s refused"),
            (["command", "go"], f'{MATCH}command = "start" (written back)\n',
             "korvo: unknown command: expected start or abort"),
            (["phase", "done"], f'{MATCH}phase = "autonomous" (written back)\n',
             "korvo: phase is the practice match's own; a client's write is undone"),
        ]
        for arguments, stdout, reason in cases:
            with self.subTest(arguments=arguments):
                for _ in range(20):
                    result = self.Set(*arguments)
                    self.assertEqual((result.returncode, result.stdout), (1, stdout),
                                     result.stderr)
                    self.assertIn(reason, result.stderr)
        self.assertEqual(self.Set("command", "abort").returncode, 0)
        result = self.Set("command", "abort")
        self.assertEqual(result.returncode, 1)
        self.assertIn("abort refused: no match is running", result.stderr)
        # --no-check takes the outcome as it comes.
        self.assertEqual(self.Korvo("set", "--no-check", MATCH + "command", "abort").returncode, 0)
        # -0 is a period of 0.
        self.assertEqual(self.Set("pause_s", "--", "-0.0").returncode, 0)
        self.assertEqual(self.Korvo("get", MATCH + "pause_s").stdout, "0\n")
        self.assertEqual(self.Set("pause_s", "1").returncode, 0)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("--host", "--extension", "--match", "--korvo"):
        parser.add_argument(name, required=True)
    parser.add_argument("--rounds", type=int, default=1000)
    ARGS, rest = parser.parse_known_args()
    for path in (ARGS.host, ARGS.extension, ARGS.match, ARGS.korvo):
        if not os.path.exists(path):
            print(f"skipped: {path} is not built", file=sys.stderr)
            return SKIPPED
    result = unittest.main(argv=[sys.argv[0], *rest], exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
