#!/usr/bin/env python3
"""Runs one benchmark command and fails it when it leaves a process behind.

    scripts/run-bench.py COMMAND [ARG ...]

The runner makes itself the subreaper of everything the command starts, so a
process the command started and did not end (a test server, a program, a
daemon that left its session) becomes the runner's child when the command
exits, wherever it was in the tree. After the command exits, every such
process is named on standard error, ended (SIGTERM, then SIGKILL after two
seconds, always reaped) and the run fails with status 3. Otherwise the runner
exits with the command's own status (128 + N when a signal N ended it).
"""

import ctypes
import os
import signal
import subprocess
import sys
import time

PR_SET_CHILD_SUBREAPER = 36
LEFT_BEHIND = 3


def set_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "prctl(PR_SET_CHILD_SUBREAPER): " + os.strerror(err))


def reap_exited():
    """Reaps the children that have exited already (none blocks)."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def children():
    """The live children of this process: {pid: command line}."""
    me = os.getpid()
    out = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                stat = f.read()
            # The fields after the command name, which may hold anything.
            rest = stat[stat.rindex(b")") + 2:].split()
            if int(rest[1]) != me or rest[0] == b"Z":
                continue
            with open(f"/proc/{name}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").strip().decode(errors="replace")
        except (OSError, ValueError, IndexError):
            continue  # gone meanwhile
        out[int(name)] = cmdline or stat[stat.index(b"(") : stat.rindex(b")") + 1].decode(errors="replace")
    return out


def end_all(left):
    """Ends the processes left behind and whatever they start meanwhile."""
    deadline = time.monotonic() + 2
    sig = signal.SIGTERM
    while left:
        for pid in left:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        time.sleep(0.05)
        reap_exited()
        left = children()
        if time.monotonic() > deadline:
            sig = signal.SIGKILL


def main(argv):
    if not argv:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    set_subreaper()
    # The command gets the terminal's signals itself; the runner waits for it.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        command = subprocess.Popen(argv)
    except OSError as e:
        print(f"run-bench: {argv[0]}: {e.strerror}", file=sys.stderr)
        return 127
    status = command.wait()
    # What exited before the command is no leftover; what is still alive is.
    reap_exited()
    left = children()
    if left:
        print(f"run-bench: {len(left)} process(es) outlived {argv[0]}:", file=sys.stderr)
        for pid, cmdline in sorted(left.items()):
            print(f"  {pid} {cmdline}", file=sys.stderr)
        end_all(left)
        return LEFT_BEHIND
    return 128 - status if status < 0 else status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
