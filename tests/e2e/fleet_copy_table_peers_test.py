#!/usr/bin/python3
"""End-to-end tests of cfgsnap-fleet's save methods and credential profiles
against real peers: Net-SNMP snmpd switches answering SNMPv1 and SNMPv2c
(community "private" read-write, "public" read-only) that serve the
config-copy table (tests/peers/switch_copy_table.py), the TFTP group
(tests/peers/switch_tftp_group.py) or both, and upload with curl from their
own address to tftpd-hpa on 127.0.0.1 and [::1], or to the fleet's own
receiver, in a private network and PID namespace
(tests/peers/stand_in_peers.py).

The peers start once for the whole file. Each test checks one fleet run
over switches of its own; setUpModule starts the runs at once, each on a
thread of its own, and waits for them all: four runs of a few seconds take
the time of one. One of them is stopped by two SIGINT while its copy runs.

Usage: fleet_copy_table_peers_test.py --fleet PATH [unittest arguments]
Exits 77 (skipped) when not root or the peers are not installed, except
under CI=true, where that is a failure.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
import stand_in_peers  # noqa: E402
from stand_in_peers import BOTH, GROUP_ONLY, TABLE_ONLY, Kind  # noqa: E402

FLEET = None
# Runs that ought to take a few seconds each; a hang fails instead.
RUN_LIMIT_SECONDS = 90
STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d"
RECEIVER = "127.0.0.200"
NO_INET = Kind(group=False, table=True, table_flags=["--no-inet-columns"])

# The profiles every run reads. The communities are the peers'.
PROFILES = {
    "v1-table": ("1", "private", "copy-table"),
    "v2-table": ("2c", "private", "copy-table"),
    "v1-auto": ("1", "private", "auto"),
    "v2-auto": ("2c", "private", "auto"),
    "v1-auto-ro": ("1", "public", "auto"),
    "v2-auto-ro": ("2c", "public", "auto"),
    "v2-group": ("2c", "private", "tftp-group"),
}

FAIL_TEXTS = {
    2: "Bad file name",
    4: "Out of memory",
    8: "System not ready",
}


class Expect:
    """One inventory line and what the run must make of it.

    outcome: "saved", "failed" or "refused"; method: the method that ran
    last; snmp_error / error_index / fail_cause as the report must give
    them; row: whether the switch's table must have seen a row created
    (and destroyed); column5: whether that row was made with column 5.
    """

    def __init__(self, kind, credential, outcome, method=None, file_name=None,
                 snmp_error=None, error_index=None, fail_cause=None, column5=False,
                 table_flags=()):
        self.kind = kind
        self.credential = credential
        self.outcome = outcome
        self.method = method
        self.file_name = file_name
        self.snmp_error = snmp_error
        self.error_index = error_index
        self.fail_cause = fail_cause
        self.column5 = column5
        self.switch = None

    @property
    def auto(self):
        return self.credential.startswith("@") and PROFILES[self.credential[1:]][2] == "auto"

    @property
    def table_row(self):
        return self.method == "copy-table" and self.outcome != "refused"


# Each run: its options and its lines. The switches are made in this order.
RUNS = {
    "methods": ([], [
        Expect(TABLE_ONLY, "@v1-table", "saved", "copy-table"),
        Expect(TABLE_ONLY, "@v2-table", "saved", "copy-table", "{agent}-table.cfg"),
        Expect(TABLE_ONLY, "@v2-auto", "saved", "copy-table"),
        Expect(GROUP_ONLY, "@v1-auto", "saved", "tftp-group"),
        Expect(GROUP_ONLY, "@v2-auto", "saved", "tftp-group"),
        Expect(GROUP_ONLY, "@v2-group", "saved", "tftp-group"),
        Expect(BOTH, "@v2-auto", "saved", "copy-table"),
        Expect(BOTH, "@v1-auto", "saved", "copy-table"),
        # Read-only: v1 says noSuchName, which looks like a missing table,
        # so auto falls back and is refused again; v2c says noAccess, and
        # auto stops there.
        Expect(BOTH, "@v1-auto-ro", "refused", "tftp-group", snmp_error="noSuchName",
               error_index=1),
        Expect(BOTH, "@v2-auto-ro", "refused", "copy-table", snmp_error="noAccess",
               error_index=1),
        # Columns 15/16 refused: the same row again with column 5.
        Expect(NO_INET, "@v2-table", "saved", "copy-table", column5=True),
        Expect(NO_INET, "@v1-auto", "saved", "copy-table", column5=True),
        Expect(Kind(group=False, table=True, table_flags=["--fail-cause", "8"]), "@v2-table",
               "failed", "copy-table", fail_cause=8),
        Expect(Kind(group=False, table=True, table_flags=["--fail-cause", "4"]), "@v1-auto",
               "failed", "copy-table", fail_cause=4),
        Expect(TABLE_ONLY, "@v2-table", "failed", "copy-table", "no-such-dir/{agent}.cfg",
               fail_cause=2),
        # A plain line: SNMPv1 and the TFTP group, as always, its report
        # entry without a method; the table alone does not help it.
        Expect(TABLE_ONLY, "private", "refused", None, snmp_error="noSuchName",
               error_index=1),
        Expect(GROUP_ONLY, "private", "saved", None),
    ]),
    "ipv6": (["--tftp-server", "::1"], [
        Expect(TABLE_ONLY, "@v2-table", "saved", "copy-table"),
        Expect(BOTH, "@v1-auto", "saved", "copy-table"),
        # No columns 15/16 and an IPv6 server: column 5 cannot say it.
        Expect(NO_INET, "@v2-table", "refused", "copy-table", snmp_error="notWritable",
               error_index=4),
    ]),
    "receive": (["--receive", None, "--listen", RECEIVER], [
        Expect(TABLE_ONLY, "@v2-table", "saved", "copy-table"),
        Expect(BOTH, "@v2-auto", "saved", "copy-table"),
        Expect(NO_INET, "@v1-table", "saved", "copy-table", column5=True),
        Expect(GROUP_ONLY, "@v1-auto", "saved", "tftp-group"),
    ]),
}

# The switch whose run is stopped by two Ctrl-C while its copy runs: its
# copy is paced to take longer than the run may.
INTERRUPTED = Kind(group=False, table=True)

PEERS = None
WORKDIR = None
RESULTS = {}


def create_private(path, text):
    """Writes a new file of mode 0600; never through a link, never over one."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                 0o600)
    with os.fdopen(fd, "w") as out:
        out.write(text)


def profiles_text():
    lines = []
    for name, (version, community, method) in PROFILES.items():
        lines += ["[%s]" % name, 'snmp = "%s"' % version, 'community = "%s"' % community,
                  'method = "%s"' % method, ""]
    return "\n".join(lines)


def setUpModule():
    global PEERS, WORKDIR
    WORKDIR = tempfile.mkdtemp(prefix="cfgsnap-fleet-methods-")
    expects = [expect for _, lines in RUNS.values() for expect in lines]
    kinds = [expect.kind for expect in expects] + [INTERRUPTED]
    PEERS = stand_in_peers.StandInPeers(WORKDIR, upload_seconds=1.5, switches=len(kinds),
                                        kinds=kinds, tftp_ipv6=True)
    try:
        PEERS.start()
    except BaseException:
        PEERS.stop()
        raise
    for expect, switch in zip(expects, PEERS.switches):
        expect.switch = switch
    create_private(os.path.join(WORKDIR, "profiles.toml"), profiles_text())
    threads = [threading.Thread(target=run_fleet, args=(name,)) for name in RUNS]
    threads.append(threading.Thread(target=run_interrupted, args=(PEERS.switches[-1],)))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def tearDownModule():
    if PEERS is not None:
        PEERS.stop()
        if stand_in_peers.FailureRecorder.failed:
            # ctest shows the output only of a failed test, which is when
            # the peers' side of the story is wanted.
            for name in sorted(os.listdir(PEERS.log_dir)):
                with open(os.path.join(PEERS.log_dir, name), errors="replace") as log:
                    print("--- %s\n%s" % (name, log.read()))
    shutil.rmtree(WORKDIR, ignore_errors=True)


def file_name(expect):
    return (expect.file_name or "{agent}.cfg").replace("{agent}", expect.switch.agent)


def run_fleet(name):
    """Runs the fleet for one of RUNS; keeps (status, stdout, stderr, report)."""
    options, expects = RUNS[name]
    home = os.path.join(WORKDIR, "run-" + name)
    os.mkdir(home, 0o700)
    inventory = os.path.join(home, "switches.txt")
    create_private(inventory, "".join(
        "%s %s %s\n" % (expect.switch.agent, expect.credential, expect.file_name or "")
        for expect in expects))
    options = [os.path.join(home, "received") if option is None else option
               for option in options]
    if "--tftp-server" not in options and "--receive" not in options:
        options = ["--tftp-server", stand_in_peers.LOOPBACK] + options
    report = os.path.join(home, "report.json")
    try:
        run = subprocess.run(
            [FLEET] + options + ["--profiles", os.path.join(WORKDIR, "profiles.toml"),
                                 "--json", report, inventory],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_LIMIT_SECONDS,
            check=False)
        try:
            with open(report) as source:
                parsed = json.load(source)
        except (OSError, ValueError) as error:
            parsed = error
        RESULTS[name] = (run.returncode, run.stdout.decode("latin-1"),
                         run.stderr.decode("latin-1"), parsed, home)
    except subprocess.TimeoutExpired as error:
        RESULTS[name] = (None, str(error), "", None, home)


def run_interrupted(switch):
    """Runs the fleet on `switch` with copy-table and stops it with two
    SIGINT (as Ctrl-C twice) once the switch has made the row; keeps
    (status, stdout, stderr, the seconds from the second SIGINT to the
    exit) as RESULTS["interrupted"]."""
    home = os.path.join(WORKDIR, "run-interrupted")
    os.mkdir(home, 0o700)
    inventory = os.path.join(home, "switches.txt")
    create_private(inventory, "%s @v2-table\n" % switch.agent)
    fleet = subprocess.Popen(
        [FLEET, "--tftp-server", stand_in_peers.LOOPBACK, "--profiles",
         os.path.join(WORKDIR, "profiles.toml"), inventory],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and fleet.poll() is None:
        if os.path.exists(switch.table_log) and "created" in table_log(switch):
            break
        time.sleep(0.02)
    fleet.send_signal(signal.SIGINT)
    time.sleep(0.1)
    fleet.send_signal(signal.SIGINT)
    stopped = time.monotonic()
    try:
        output, errors = fleet.communicate(timeout=RUN_LIMIT_SECONDS)
    except subprocess.TimeoutExpired:
        fleet.kill()
        output, errors = fleet.communicate()
    RESULTS["interrupted"] = (fleet.returncode, output.decode("latin-1"),
                              errors.decode("latin-1"), time.monotonic() - stopped)


def table_log(switch):
    """The switch's table handler's log; empty when snmpd never started the
    handler (it refuses a read-only community's set without asking it)."""
    try:
        with open(switch.table_log, errors="replace") as log:
            return log.read()
    except FileNotFoundError:
        return ""


class Runs(unittest.TestCase):
    def check_run(self, name, server, received_dir=None):
        options, expects = RUNS[name]
        status, output, errors, report, home = RESULTS[name]
        self.assertIsInstance(report, dict, output + errors)
        self.assertEqual(errors, "")
        not_saved = sum(expect.outcome != "saved" for expect in expects)
        self.assertEqual(status, 1 if not_saved else 0, output)
        self.assertEqual([entry["agent"] for entry in report["switches"]],
                         [expect.switch.agent for expect in expects])
        lines = output.partition("Summary:")[0].splitlines()
        for expect, entry in zip(expects, report["switches"]):
            agent = expect.switch.agent
            with self.subTest(agent=agent, credential=expect.credential,
                              kind=expect.kind.table_flags or (expect.kind.group,
                                                               expect.kind.table)):
                self.assertEqual(entry["outcome"], expect.outcome, entry)
                self.assertEqual(entry.get("method"), expect.method, entry)
                if expect.auto:
                    self.assertTrue(entry.get("autoReason"), entry)
                else:
                    self.assertFalse(entry.get("autoReason"), entry)
                self.assertEqual(entry.get("snmpError"), expect.snmp_error, entry)
                if expect.error_index is not None:
                    self.assertEqual(entry.get("errorIndex"), expect.error_index, entry)
                self.assertEqual(entry.get("failCause"), expect.fail_cause, entry)
                own = [line for line in lines if (" Switch %s " % agent) in line]
                self.assertEqual(len(own), 1, output)
                name = file_name(expect)
                if expect.outcome == "saved":
                    self.assertRegex(own[0], "^%s Switch %s Config saved to TFTP server %s as %s$"
                                     % (STAMP, re.escape(agent), re.escape(server),
                                        re.escape(name)))
                    with open(os.path.join(received_dir or PEERS.tftp_root, name), "rb") as got:
                        self.assertEqual(got.read(), PEERS.read_config(expect.switch))
                elif expect.outcome == "failed":
                    self.assertEqual(entry["text"], FAIL_TEXTS[expect.fail_cause])
                    self.assertRegex(own[0], "^%s Switch %s attempt to save config to TFTP "
                                     "server %s as %s: .*%s" %
                                     (STAMP, re.escape(agent), re.escape(server),
                                      re.escape(name), FAIL_TEXTS[expect.fail_cause]))
                    self.assertFalse(os.path.exists(os.path.join(PEERS.tftp_root, name)))
                elif expect.credential.startswith("@"):
                    self.assertRegex(own[0], "^%s Switch %s request refused: %s$" %
                                     (STAMP, re.escape(agent), expect.snmp_error))
                else:
                    # A plain line keeps its old words.
                    self.assertRegex(own[0], "^%s Switch %s .*community string error" %
                                     (STAMP, re.escape(agent)))
                if expect.kind.table:
                    self.check_rows(expect)
        # No secret anywhere in what the run wrote.
        for secret in ("private", "public"):
            self.assertNotIn(secret, output)
            self.assertNotIn(secret, json.dumps(report))

    def check_rows(self, expect):
        """The switch's table saw each row it made destroyed, and a row made
        only when the copy-table ran through its SetRequest."""
        log = table_log(expect.switch)
        created = re.findall(r"row (\d+) created: copy to (\S+)", log)
        # The destroy is sent as the switch's save ends and never waited
        # for: on a loaded machine snmpd may hand it to the handler after
        # the run has ended.
        deadline = time.monotonic() + 10
        while created and not re.search(r"row %s destroyed" % created[0][0], log) \
                and time.monotonic() < deadline:
            time.sleep(0.1)
            log = table_log(expect.switch)
        destroyed = re.findall(r"row (\d+) destroyed", log)
        if expect.table_row:
            self.assertEqual(len(created), 1, log)
            self.assertEqual(destroyed, [created[0][0]], log)
            row = created[0][0]
            self.assertEqual(bool(re.search(r"set row %s column 5: ipaddress" % row, log)),
                             expect.column5, log)
            self.assertEqual(bool(re.search(r"set row %s column 16:" % row, log)),
                             not expect.column5, log)
            self.assertTrue(1 <= int(row) <= 2 ** 31 - 1)
        else:
            self.assertEqual(created, [], log)

    def test_each_method_on_each_kind_of_switch(self):
        self.check_run("methods", stand_in_peers.LOOPBACK)

    def test_an_ipv6_tftp_server_takes_columns_15_and_16(self):
        self.check_run("ipv6", stand_in_peers.LOOPBACK6)
        log = table_log(RUNS["ipv6"][1][0].switch)
        self.assertRegex(log, r"uploading \d+ octets from ::1 to ::1 as ")

    def test_every_method_uploads_into_the_receiver_byte_for_byte(self):
        home = RESULTS["receive"][4]
        received = os.path.join(home, "received")
        self.check_run("receive", RECEIVER, received)
        expected = sorted(file_name(expect) for expect in RUNS["receive"][1])
        self.assertEqual(sorted(name for name in os.listdir(received)
                                if not name.startswith(".")), expected)


class Interrupted(unittest.TestCase):
    def test_a_run_stopped_by_two_ctrl_c_destroys_the_row_it_made(self):
        status, output, errors, seconds = RESULTS["interrupted"]
        switch = PEERS.switches[-1]
        log = table_log(switch)
        self.assertEqual(status, 130, output + errors)
        created = re.findall(r"row (\d+) created", log)
        self.assertEqual(len(created), 1, log)
        # The copy was still running (it takes 1.5 s and the fleet's first
        # poll comes after a second) when the row went.
        self.assertEqual(re.findall(r"row (\d+) destroyed", log), created, log)
        self.assertNotRegex(log, r"state read: row \d+ is 3")
        # At once, not after the copy.
        self.assertLess(seconds, 5)


def main():
    global FLEET
    parser = argparse.ArgumentParser()
    parser.add_argument("--fleet", required=True, help="path to the cfgsnap-fleet binary")
    args, rest = parser.parse_known_args()
    FLEET = os.path.abspath(args.fleet)
    stand_in_peers.run_unittests_in_namespace(
        "the end-to-end tests of the fleet's methods and profiles against snmpd",
        stand_in_peers.missing_requirements(), [sys.argv[0]] + rest,
        stand_in_peers.FailureRecorder)


if __name__ == "__main__":
    main()
