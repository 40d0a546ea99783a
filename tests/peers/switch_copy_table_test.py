#!/usr/bin/python3
"""Tests of the config-copy table handler (switch_copy_table.py) behind a
real Net-SNMP snmpd, driven with Net-SNMP's own snmpset and snmpget, in a
private network and PID namespace (stand_in_peers.py): the peer must be
right before the fleet's end-to-end tests can lean on it.

The switches, started once for the whole file:
    127.0.0.1  the table (columns 15/16 too)
    127.0.0.2  the table without columns 15/16
    127.0.0.3  the table, every copy failing with noConfig(5)
    127.0.0.4  the TFTP group alone
    127.0.0.5  both
tftpd-hpa serves one directory on 127.0.0.1:69 and [::1]:69.

Usage: switch_copy_table_test.py [unittest arguments]
Exits 77 (skipped) when not root or the peers are not installed, except
under CI=true, where that is a failure.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import stand_in_peers  # noqa: E402

SNMPSET = "/usr/bin/snmpset"
SNMPGET = "/usr/bin/snmpget"
TABLE = ".1.3.6.1.4.1.9.9.96.1.1.1.1"
UPLOAD_SECONDS = 1.0
# Longest a copy may take here: its pace, a TFTP time-out (3 s), slack.
COPY_LIMIT_SECONDS = 10

TABLE_SWITCH, NO_INET_SWITCH, FAILING_SWITCH, GROUP_SWITCH, BOTH_SWITCH = range(1, 6)
KINDS = [stand_in_peers.TABLE_ONLY,
         stand_in_peers.Kind(group=False, table=True, table_flags=["--no-inet-columns"]),
         stand_in_peers.Kind(group=False, table=True, table_flags=["--fail-cause", "5"]),
         stand_in_peers.GROUP_ONLY,
         stand_in_peers.BOTH]

PEERS = None
WORKDIR = None


def setUpModule():
    global PEERS, WORKDIR
    WORKDIR = tempfile.mkdtemp(prefix="cfgsnap-copy-table-")
    PEERS = stand_in_peers.StandInPeers(WORKDIR, upload_seconds=UPLOAD_SECONDS,
                                        switches=len(KINDS), kinds=KINDS, tftp_ipv6=True)
    try:
        PEERS.start()
    except BaseException:
        PEERS.stop()
        raise


def tearDownModule():
    if PEERS is not None:
        PEERS.stop()
        # ctest shows the output only of a failed test, which is when the
        # peers' side of the story is wanted.
        if stand_in_peers.FailureRecorder.failed:
            show_logs()
    shutil.rmtree(WORKDIR, ignore_errors=True)


def show_logs():
    for name in sorted(os.listdir(PEERS.log_dir)):
        with open(os.path.join(PEERS.log_dir, name), errors="replace") as log:
            print("--- %s\n%s" % (name, log.read()))


def agent(number):
    return PEERS.switches[number - 1].agent


def snmp(tool, version, community, number, *arguments):
    """Runs snmpset or snmpget; returns (exit status, output)."""
    run = subprocess.run(
        [tool, "-v", version, "-c", community, "-On", "-t", "5", "-r", "0", agent(number)]
        + list(arguments),
        env=dict(os.environ, MIBS="", SNMPCONFPATH=WORKDIR),
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False, timeout=30)
    return run.returncode, run.stdout.decode("latin-1")


def cell(column, row):
    return "%s.%d.%d" % (TABLE, column, row)


def create_bindings(row, server, name, inet=True):
    """snmpset arguments for createAndGo, in the order the fleet sends them:
    columns 2, 3, 4, then 15/16 (or 5), 6 and 14."""
    bindings = [cell(2, row), "i", "1", cell(3, row), "i", "4", cell(4, row), "i", "1"]
    if inet:
        octets = bytes(int(part) for part in server.split(".")) if "." in server else \
            bytes(15) + b"\x01"
        bindings += [cell(15, row), "i", "1" if len(octets) == 4 else "2",
                     cell(16, row), "x", octets.hex()]
    else:
        bindings += [cell(5, row), "a", server]
    return bindings + [cell(6, row), "s", name, cell(14, row), "i", "4"]


def read_integer(number, column, row, version="2c"):
    status, output = snmp(SNMPGET, version, stand_in_peers.RW_COMMUNITY, number,
                          cell(column, row))
    found = re.search(r"= INTEGER: (\d+)", output)
    return int(found.group(1)) if status == 0 and found else output


def wait_for_end(number, row):
    """The states read until the copy ended (3 or 4), polling every 0.2 s."""
    states = []
    deadline = time.monotonic() + COPY_LIMIT_SECONDS
    while time.monotonic() < deadline:
        state = read_integer(number, 10, row)
        states.append(state)
        if state in (3, 4):
            return states
        time.sleep(0.2)
    return states


def read_tftp_file(name):
    with open(os.path.join(PEERS.tftp_root, name), "rb") as saved:
        return saved.read()


class CopyRows(unittest.TestCase):
    def test_a_copy_runs_to_its_end_in_v1_and_v2c_and_destroy_removes_the_row(self):
        cases = [  # switch, version, row, server, inet columns
            (TABLE_SWITCH, "1", 101, "127.0.0.1", True),
            (TABLE_SWITCH, "2c", 102, "127.0.0.1", True),
            (TABLE_SWITCH, "2c", 103, "::1", True),
            (NO_INET_SWITCH, "1", 104, "127.0.0.1", False),
            (BOTH_SWITCH, "2c", 105, "127.0.0.1", True),
        ]
        for number, version, row, server, inet in cases:
            status, output = snmp(SNMPSET, version, stand_in_peers.RW_COMMUNITY, number,
                                  *create_bindings(row, server, "row-%d.cfg" % row, inet))
            self.assertEqual(status, 0, output)
            # Active at once; waiting or running until the copy ends.
            self.assertEqual(read_integer(number, 14, row), 1)
            self.assertIn(read_integer(number, 10, row), (1, 2))
        for number, version, row, server, inet in cases:
            with self.subTest(switch=number, version=version, row=row, server=server):
                states = wait_for_end(number, row)
                self.assertEqual(states[-1], 3, states)
                self.assertEqual(read_tftp_file("row-%d.cfg" % row),
                                 PEERS.read_config(PEERS.switches[number - 1]))
                with open(PEERS.switches[number - 1].table_log) as log:
                    source = "::1" if server == "::1" else agent(number)
                    self.assertIn("row %d uploading %d octets from %s to %s as 'row-%d.cfg'" %
                                  (row, len(PEERS.read_config(PEERS.switches[number - 1])),
                                   source, server, row), log.read())
                status, output = snmp(SNMPSET, version, stand_in_peers.RW_COMMUNITY, number,
                                      cell(14, row), "i", "6")
                self.assertEqual(status, 0, output)
                # Gone: v1 says noSuchName, v2c noSuchInstance.
                gone = read_integer(number, 10, row, version)
                self.assertIsInstance(gone, str)
                self.assertRegex(gone, "noSuchName" if version == "1" else "No Such Instance")

    def test_refused_sets_name_the_error_and_the_binding(self):
        rw, ro = stand_in_peers.RW_COMMUNITY, stand_in_peers.RO_COMMUNITY
        cases = [  # switch, version, community, inet columns, error, failed column
            (TABLE_SWITCH, "1", ro, True, r"\(noSuchName\)", 2),
            (TABLE_SWITCH, "2c", ro, True, r"Reason: noAccess", 2),
            (NO_INET_SWITCH, "1", rw, True, r"\(noSuchName\)", 15),
            (NO_INET_SWITCH, "2c", rw, True, r"Reason: notWritable", 15),
            (GROUP_SWITCH, "1", rw, True, r"\(noSuchName\)", 2),
            (GROUP_SWITCH, "2c", rw, True, r"Reason: notWritable", 2),
            (GROUP_SWITCH, "2c", rw, False, r"Reason: notWritable", 2),
        ]
        for row, (number, version, community, inet, error, column) in enumerate(cases, 200):
            with self.subTest(switch=number, version=version, community=community, inet=inet):
                status, output = snmp(SNMPSET, version, community, number,
                                      *create_bindings(row, "127.0.0.1", "no.cfg", inet))
                self.assertNotEqual(status, 0, output)
                self.assertRegex(output, error)
                self.assertIn("Failed object: %s\n" % cell(column, row), output)
                # Nothing half made: no row, no copy.
                self.assertIsInstance(read_integer(number, 10, row), str)
        self.assertFalse(os.path.exists(os.path.join(PEERS.tftp_root, "no.cfg")))

    def test_failed_copies_give_their_fail_cause(self):
        cases = [  # switch, row, server, file name, fail cause
            (TABLE_SWITCH, 301, "127.0.0.1", "no-such-dir/row-301.cfg", 2),  # badFileName
            (TABLE_SWITCH, 302, "127.0.0.99", "row-302.cfg", 3),  # nobody answers: timeout
            (FAILING_SWITCH, 303, "127.0.0.1", "row-303.cfg", 5),  # noConfig, injected
        ]
        for number, row, server, name, _ in cases:
            status, output = snmp(SNMPSET, "2c", stand_in_peers.RW_COMMUNITY, number,
                                  *create_bindings(row, server, name))
            self.assertEqual(status, 0, output)
        for number, row, server, name, cause in cases:
            with self.subTest(switch=number, row=row, cause=cause):
                states = wait_for_end(number, row)
                self.assertEqual(states[-1], 4, states)
                self.assertEqual(read_integer(number, 13, row), cause)
                self.assertFalse(os.path.exists(os.path.join(PEERS.tftp_root, name)))
                snmp(SNMPSET, "2c", stand_in_peers.RW_COMMUNITY, number, cell(14, row), "i", "6")

    def test_the_copy_starts_once_the_row_has_what_it_needs_whatever_the_order(self):
        row, number = 401, TABLE_SWITCH
        # createAndGo first, in a set of its own: the row is being created,
        # not active, and nothing is copied yet.
        status, output = snmp(SNMPSET, "2c", stand_in_peers.RW_COMMUNITY, number,
                              cell(14, row), "i", "4")
        self.assertEqual(status, 0, output)
        self.assertIsInstance(read_integer(number, 10, row), str)
        self.assertEqual(read_integer(number, 14, row), 3)  # notReady
        bindings = create_bindings(row, "127.0.0.1", "row-401.cfg")[:-3]
        status, output = snmp(SNMPSET, "2c", stand_in_peers.RW_COMMUNITY, number, *bindings)
        self.assertEqual(status, 0, output)
        self.assertEqual(wait_for_end(number, row)[-1], 3)
        self.assertEqual(read_tftp_file("row-401.cfg"), PEERS.read_config(PEERS.switches[0]))
        # createAndGo on the row that now exists is refused; destroy ends it.
        status, output = snmp(SNMPSET, "2c", stand_in_peers.RW_COMMUNITY, number,
                              cell(14, row), "i", "4")
        self.assertRegex(output, "inconsistentValue")
        status, output = snmp(SNMPSET, "2c", stand_in_peers.RW_COMMUNITY, number,
                              cell(14, row), "i", "6")
        self.assertEqual(status, 0, output)
        self.assertIsInstance(read_integer(number, 10, row), str)


def main():
    stand_in_peers.run_unittests_in_namespace(
        "the tests of the config-copy table handler behind snmpd",
        stand_in_peers.missing_requirements(), sys.argv, stand_in_peers.FailureRecorder)


if __name__ == "__main__":
    main()
