#!/usr/bin/python3
"""End-to-end test of cfgsnap-fleet --receive against a stand-in switch:
Net-SNMP's snmpd with the TFTP group handler of tools/switch_tftp_group.py,
which uploads with a real TFTP write request to the fleet's own receiver on
127.0.0.1 port 69, in a private network and PID namespace.

Usage: fleet_receive_peers_test.py --fleet PATH [unittest arguments]
Exits 77 (skipped) when not root or the peers are not installed, except
under CI=true, where that is a failure.
"""

import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
import stand_in_peers  # noqa: E402

FLEET = None
# A run that ought to take about three seconds; a hang fails instead.
RUN_LIMIT_SECONDS = 60


class SwitchOnly(stand_in_peers.StandInPeers):
    """The stand-in switch alone: the fleet itself is the TFTP server."""

    def start(self):
        os.makedirs(self.log_dir, exist_ok=True)
        self.start_snmpd()


class ReceiveFromStandIn(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="cfgsnap-fleet-e2e-")
        self.addCleanup(shutil.rmtree, self.workdir, ignore_errors=True)
        self.peers = SwitchOnly(self.workdir)
        self.peers.start()
        self.addCleanup(self.peers.stop)
        self.addCleanup(self.show_logs)
        with open(self.peers.config, "rb") as source:
            self.sent = source.read()
        self.received = os.path.join(self.workdir, "configs")
        self.inventory = os.path.join(self.workdir, "switches.txt")
        with open(self.inventory, "w") as out:
            out.write("%s %s sw1.cfg\n" % (stand_in_peers.LOOPBACK, stand_in_peers.RW_COMMUNITY))
        os.chmod(self.inventory, 0o600)

    def show_logs(self):
        for name in sorted(os.listdir(self.peers.log_dir)):
            with open(os.path.join(self.peers.log_dir, name), errors="replace") as log:
                print("--- %s\n%s" % (name, log.read()))

    def fleet(self, report):
        run = subprocess.run(
            [FLEET, "--receive", self.received, "--listen", stand_in_peers.LOOPBACK, "--git",
             "--json", report, self.inventory],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_LIMIT_SECONDS,
            check=False)
        return run.returncode, run.stdout.decode("latin-1"), run.stderr.decode("latin-1")

    def git(self, *args):
        return subprocess.run(["git", "-C", self.received] + list(args), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, check=True).stdout.decode()

    def test_configuration_arrives_byte_for_byte_and_is_committed_once(self):
        report_path = os.path.join(self.workdir, "report.json")
        status, output, errors = self.fleet(report_path)
        self.assertEqual(status, 0, output + errors)
        self.assertEqual(errors, "")
        self.assertRegex(output, r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Switch 127\.0\.0\.1 Config "
                                 r"saved to TFTP server 127\.0\.0\.1 as sw1\.cfg\n")
        with open(os.path.join(self.received, "sw1.cfg"), "rb") as saved:
            self.assertEqual(saved.read(), self.sent)
        with open(report_path) as source:
            report = json.load(source)
        entry = report["switches"][0]
        self.assertEqual(entry["outcome"], "saved")
        self.assertEqual(entry["upload"]["size"], len(self.sent))
        self.assertEqual(entry["upload"]["sha256"], hashlib.sha256(self.sent).hexdigest())
        self.assertEqual(entry["upload"]["blockSize"], 512)
        self.assertTrue(entry["changed"])
        self.assertEqual(self.git("rev-list", "--count", "HEAD"), "1\n")
        self.assertEqual(self.git("show", "HEAD:sw1.cfg").encode("latin-1"), self.sent)

        # The same configuration again: saved and verified, no new commit.
        status, output, errors = self.fleet(report_path)
        self.assertEqual(status, 0, output + errors)
        with open(report_path) as source:
            report = json.load(source)
        self.assertFalse(report["switches"][0]["changed"])
        self.assertIsNone(report["history"]["commit"])
        self.assertEqual(self.git("rev-list", "--count", "HEAD"), "1\n")


def main():
    global FLEET
    parser = argparse.ArgumentParser()
    parser.add_argument("--fleet", required=True, help="path to the cfgsnap-fleet binary")
    args, rest = parser.parse_known_args()
    FLEET = os.path.abspath(args.fleet)
    problem = stand_in_peers.missing_requirements()
    if not problem and shutil.which("git") is None:
        problem = "not installed: git"
    stand_in_peers.run_unittests_in_namespace(
        "the end-to-end test of the fleet's receiver against snmpd", problem,
        [sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
