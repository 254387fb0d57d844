#!/usr/bin/env python3
"""Prints, after a failed run, a few lines on why each failed test failed.

    scripts/test-failures.py build/debug/Testing/Temporary/LastTest.log

CTest's own summary names the failed tests only; their output lies far above
it in a long run. This prints the first failure of each (a GoogleTest
assertion, a sanitizer's or libFuzzer's report, or a node test's "not ok"
with its error), so that the end of the run's output says what went wrong.
"""
import re
import sys

MAX_TESTS = 4
LINES_PER_FAILURE = 4
WIDTH = 200
# Stack frames of the sanitizers, libFuzzer and the C library, above ours.
OUTSIDE_FRAME = r"sanitizer|fuzzer::|libc\.so|nptl/|signal/|stdlib/|csu/| in main | in _start "


def failures(log):
    """(test name, its output lines) for each failed test in a LastTest.log."""
    name, output, reading = None, [], False
    for line in log.splitlines():
        m = re.match(r"^\d+/\d+ Testing: (.*)$", line)
        if m:
            name, output, reading = m.group(1), [], False
        elif line == "Output:":
            reading = True
        elif line == "<end of output>":
            reading = False
        elif reading:
            output.append(line)
        elif name and line.startswith("Test Failed"):
            yield name, output
            name = None


def first_failure(output):
    """The lines that say why: GoogleTest's first failure, a sanitizer's or
    libFuzzer's report with its first frames of our own, or node's first "not ok"."""
    for i, line in enumerate(output):
        if re.search(r":\d+: Failure$", line):
            return output[i : i + LINES_PER_FAILURE]
    for i, line in enumerate(output):
        if re.search(r"ERROR: (libFuzzer|\w+Sanitizer)|runtime error:", line):
            frames = [
                s for s in output[i + 1 :]
                if re.match(r"\s*#\d+ ", s) and not re.search(OUTSIDE_FRAME, s)
            ]
            return [line] + frames[: LINES_PER_FAILURE - 1]
    for i, line in enumerate(output):
        if line.startswith("not ok"):
            lines = [line]
            for j in range(i + 1, len(output)):
                if output[j].strip().startswith("error:"):
                    lines += [s for s in output[j + 1 : j + LINES_PER_FAILURE] if s.strip()]
                    break
            return lines
    return [s for s in output if s.strip()][-LINES_PER_FAILURE:]


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: test-failures.py LastTest.log")
    try:
        with open(sys.argv[1], encoding="utf-8", errors="replace") as f:
            log = f.read()
    except OSError as e:
        sys.exit(f"test-failures: {e}")
    found = list(failures(log))
    for name, output in found[:MAX_TESTS]:
        print(f"why {name} failed:")
        for line in first_failure(output):
            print("  " + line.strip()[:WIDTH])
    if len(found) > MAX_TESTS:
        print(f"and {len(found) - MAX_TESTS} more failed tests")


if __name__ == "__main__":
    main()
