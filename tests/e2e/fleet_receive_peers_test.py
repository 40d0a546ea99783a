#!/usr/bin/python3
"""End-to-end tests of cfgsnap-fleet --receive against stand-in switches:
Net-SNMP's snmpd with the TFTP group handler of tests/peers/switch_tftp_group.py,
which uploads with curl, from the switch's own address, to the fleet's own
receiver on 127.0.0.1 port 69, in a private network and PID namespace. One
switch on 127.0.0.1; then three, on 127.0.0.1 to 127.0.0.3, each with a
configuration of its own, all in one run.

Usage: fleet_receive_peers_test.py --fleet PATH [unittest arguments]
Exits 77 (skipped) when not root or the peers are not installed, except
under CI=true, where that is a failure.
"""

import argparse
import hashlib
import json
import os
import re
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


def show_logs(log_dir):
    # ctest shows a test's output only when it fails, which is when the
    # peers' side of the story is wanted.
    for name in sorted(os.listdir(log_dir)):
        with open(os.path.join(log_dir, name), errors="replace") as log:
            print("--- %s\n%s" % (name, log.read()))


class ReceiveFromStandIn(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="cfgsnap-fleet-e2e-")
        self.addCleanup(shutil.rmtree, self.workdir, ignore_errors=True)
        self.peers = SwitchOnly(self.workdir)
        self.peers.start()
        self.addCleanup(self.peers.stop)
        self.addCleanup(show_logs, self.peers.log_dir)
        with open(self.peers.config, "rb") as source:
            self.sent = source.read()
        self.received = os.path.join(self.workdir, "configs")
        self.inventory = os.path.join(self.workdir, "switches.txt")
        with open(self.inventory, "w") as out:
            out.write("%s %s sw1.cfg\n" % (stand_in_peers.LOOPBACK, stand_in_peers.RW_COMMUNITY))
        os.chmod(self.inventory, 0o600)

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


class ReceiveFromThreeStandIns(unittest.TestCase):
    """Three switches upload to the receiver at once, each from its own
    address: the receiver takes a write request only from the address of
    the switch it belongs to."""

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="cfgsnap-fleet-e2e-")
        self.addCleanup(shutil.rmtree, self.workdir, ignore_errors=True)
        self.peers = SwitchOnly(self.workdir, switches=3)
        self.peers.start()
        self.addCleanup(self.peers.stop)
        self.addCleanup(show_logs, self.peers.log_dir)
        self.received = os.path.join(self.workdir, "configs")

    def git(self, *args):
        return subprocess.run(["git", "-C", self.received] + list(args), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, check=True).stdout.decode("latin-1")

    def test_every_switch_uploads_its_own_file_and_one_commit_lists_them(self):
        switches = self.peers.switches
        sent = [self.peers.read_config(switch) for switch in switches]
        # The fixture itself: a file credited to the wrong switch must show.
        self.assertEqual(len(set(sent)), len(switches))
        names = ["lab-sw%d.cfg" % switch.number for switch in switches]
        inventory = os.path.join(self.workdir, "switches.txt")
        with open(inventory, "w") as out:
            for switch, name in zip(switches, names):
                out.write("%s %s %s\n" % (switch.agent, stand_in_peers.RW_COMMUNITY, name))
        os.chmod(inventory, 0o600)
        report_path = os.path.join(self.workdir, "report.json")
        run = subprocess.run(
            [FLEET, "--receive", self.received, "--listen", stand_in_peers.LOOPBACK, "--git",
             "--json", report_path, inventory],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_LIMIT_SECONDS,
            check=False)
        output = run.stdout.decode("latin-1")
        self.assertEqual(run.returncode, 0, output + run.stderr.decode("latin-1"))
        self.assertEqual(run.stderr, b"")
        with open(report_path) as source:
            report = json.load(source)
        self.assertEqual(report["refusedUploads"]["count"], 0)
        self.assertEqual([entry["agent"] for entry in report["switches"]],
                         [switch.agent for switch in switches])
        for switch, name, data, entry in zip(switches, names, sent, report["switches"]):
            with self.subTest(agent=switch.agent):
                self.assertRegex(output, r"(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Switch " +
                                 re.escape(switch.agent) + r" Config saved to TFTP server "
                                 r"127\.0\.0\.1 as " + re.escape(name) + "$")
                with open(switch.switch_log) as log:
                    self.assertIn("from %s to 127.0.0.1 as %r" % (switch.agent, name), log.read())
                with open(os.path.join(self.received, name), "rb") as saved:
                    kept = saved.read()
                self.assertEqual(kept, data)
                self.assertEqual(entry["outcome"], "saved")
                self.assertEqual(entry["upload"]["size"], len(kept))
                self.assertEqual(entry["upload"]["sha256"], hashlib.sha256(kept).hexdigest())
                self.assertTrue(entry["changed"])
                self.assertEqual(self.git("show", "HEAD:" + name).encode("latin-1"), data)

        # One commit, whose message lists every switch as changed and saved.
        self.assertEqual(self.git("rev-list", "--count", "HEAD"), "1\n")
        self.assertEqual(report["history"]["commit"], self.git("rev-parse", "HEAD").strip())
        self.assertEqual(sorted(self.git("show", "--format=", "--name-only", "HEAD").split()),
                         sorted(names))
        message = self.git("log", "-1", "--format=%B")
        listed = ["  %s (%s)" % (switch.agent, name) for switch, name in zip(switches, names)]
        changed = message.partition("Changed:\n")[2].partition("\n\n")[0].splitlines()
        saved = message.partition("Saved:\n")[2].partition("\n\n")[0].splitlines()
        failed = message.partition("Failed:\n")[2].strip()
        self.assertEqual(sorted(changed), sorted(listed), message)
        self.assertEqual(sorted(saved), sorted(listed), message)
        self.assertEqual(failed, "", message)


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
