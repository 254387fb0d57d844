#!/usr/bin/env python3
"""Checks of scripts/run-bench.py with small shell commands as benchmarks."""

import os
import subprocess
import sys
import tempfile
import time
import unittest

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run-bench.py")


def alive(pid):
    """Whether `pid` is a live process (a zombie is not)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rindex(b")") + 2 :].split()[0] != b"Z"


class RunBenchTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.pidfile = os.path.join(self.dir.name, "pid")

    def tearDown(self):
        self.dir.cleanup()

    def run_bench(self, script):
        return subprocess.run(
            [sys.executable, RUNNER, "/bin/sh", "-c", script],
            env={**os.environ, "PIDFILE": self.pidfile},
            capture_output=True,
            text=True,
            timeout=60,
        )

    def left_pid(self):
        with open(self.pidfile) as f:
            return int(f.read())

    def test_a_process_left_behind_fails_the_run_and_is_ended(self):
        cases = {
            "a child": 'sleep 300 & echo $! > "$PIDFILE"; sleep 0.2',
            "a daemon in its own session": 'setsid -f /bin/sh -c \'echo $$ > "$PIDFILE"; exec sleep 301\'; sleep 0.2',
            "one that ignores SIGTERM": '(trap "" TERM; exec sleep 302) & echo $! > "$PIDFILE"',
        }
        for name, script in cases.items():
            with self.subTest(name):
                started = time.monotonic()
                run = self.run_bench(script)
                self.assertEqual(run.returncode, 3, run.stderr)
                self.assertIn("outlived /bin/sh", run.stderr)
                pid = self.left_pid()
                self.assertIn(f"{pid} sleep 30", run.stderr)
                self.assertFalse(alive(pid), f"{name}: {pid} still runs")
                self.assertLess(time.monotonic() - started, 30)

    def test_a_benchmark_that_ends_what_it_starts_keeps_its_status(self):
        cases = {
            'sleep 300 & kill $!; wait': 0,
            "true": 0,
            "exit 7": 7,
            "kill -TERM $$": 128 + 15,
        }
        for script, status in cases.items():
            with self.subTest(script):
                run = self.run_bench(script)
                self.assertEqual(run.returncode, status, run.stderr)
                self.assertNotIn("outlived", run.stderr)


if __name__ == "__main__":
    unittest.main()
