"""fake_agent_runs.py: runs of a program against cfgsnap_fake_agent.

For tests that have entered a private network namespace of their own
(stand_in_peers.enter_private_namespace): FakeAgent starts the scripted
agent (tests/support/fake_agent_main.cpp) on 127.0.0.1:161, recording every
datagram it receives; run_with_agent runs one program to its end against a
fresh agent and gives a Run: what the program printed, its exit status, when
it ran and what the agent received. cannot_run is how such a test ends when
a tool or right it needs is missing.
"""

import os
import subprocess
import time

# The exit status CTest reads as "skipped" (SKIP_RETURN_CODE).
SKIP = 77


def in_ci():
    return os.environ.get("CI") == "true"


def cannot_run(problem):
    """Prints why the test cannot run; gives the exit status: a skip outside
    CI, a failure in CI (CI=true), which installs every tool and runs as
    root."""
    print("%s: %s" % ("FAILED" if in_ci() else "SKIPPED", problem))
    return 1 if in_ci() else SKIP


class Run:
    """What one run of a program printed and sent."""

    def __init__(self, completed, started, finished, datagrams):
        self.out = completed.stdout
        self.err = completed.stderr
        self.status = completed.returncode
        self.started = started
        self.finished = finished
        self.datagrams = datagrams  # [(source port, octets)]


class FakeAgent:
    """The fake agent `binary` on 127.0.0.1:161 with a script, recording into
    a fresh file in `workdir`. Raises RuntimeError when it does not start."""

    def __init__(self, binary, workdir, script):
        self.record = os.path.join(workdir, "record-%d" % time.monotonic_ns())
        self.process = subprocess.Popen(
            [binary, "--port", "161", "--record", self.record] + list(script),
            stdout=subprocess.PIPE)
        line = self.process.stdout.readline()
        if line != b"ready 161\n":
            self.stop()
            raise RuntimeError("the fake agent did not start: %r" % line)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdout.close()

    def datagrams(self):
        """Every datagram received so far: [(source port, octets)]."""
        received = []
        if os.path.exists(self.record):
            with open(self.record) as record:
                for line in record:
                    port, _, octets = line.rstrip("\n").partition(" ")
                    received.append((int(port), bytes.fromhex(octets)))
        return received


def run_with_agent(fake_agent, workdir, script, command, timeout, **options):
    """Runs `command` (subprocess.run with `options`: executable, env, cwd)
    against a fresh FakeAgent with `script`, its output captured; stops the
    agent however the run ends. Raises subprocess.TimeoutExpired after
    `timeout` seconds."""
    agent = FakeAgent(fake_agent, workdir, script)
    try:
        started = time.time()
        completed = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   timeout=timeout, check=False, **options)
        finished = time.time()
    finally:
        agent.stop()
    return Run(completed, started, finished, agent.datagrams())
