#!/usr/bin/python3
"""End-to-end tests of cfgsnap-fleet against several stand-in switches at
once: four Net-SNMP snmpd switches (127.0.0.1 to 127.0.0.4, each with the
TFTP group handler of tests/peers/switch_tftp_group.py and a configuration
of its own) that upload with curl to one tftpd-hpa on 127.0.0.1, in a
private network and PID namespace (tests/peers/stand_in_peers.py).

Every switch's file must arrive byte for byte under the name given to that
switch, each log line must be the one `cfgsnap AGENT COMMUNITY SERVER FILE
-l` prints for that switch (the real cfgsnap binary is run for comparison;
only the stamps differ), and the report must say what each switch did.

Usage: fleet_peers_test.py --fleet PATH --cfgsnap PATH [unittest arguments]
Exits 77 (skipped) when not root or the peers are not installed, except
under CI=true, where that is a failure.
"""

import argparse
import calendar
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
import stand_in_peers  # noqa: E402

FLEET = None
CFGSNAP = None
# A run that ought to take about three seconds; a hang fails instead.
RUN_LIMIT_SECONDS = 90
SWITCHES = 4
TFTP_SERVER = stand_in_peers.LOOPBACK
STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d"
SNMPSET = "/usr/bin/snmpset"
REFUSED_TEXT = "ERROR: Community string or SNMP error"


class Row:
    """One inventory line: a stand-in switch, the community, the file name."""

    def __init__(self, switch, community, file_name=None):
        self.switch = switch
        self.community = community
        self.given_name = file_name
        # The name the switch is told: the inventory's, after its placeholder.
        self.file_name = (file_name or "{agent}.cfg").replace("{agent}", switch.agent)

    def inventory_line(self):
        return " ".join(filter(None, [self.switch.agent, self.community, self.given_name]))


def without_stamp(line):
    """The log line with its leading date and time replaced by a fixed mark."""
    return re.sub("^" + STAMP + " ", "STAMP ", line)


class FleetAgainstStandIns(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="cfgsnap-fleet-peers-")
        self.addCleanup(shutil.rmtree, self.workdir, ignore_errors=True)
        self.peers = stand_in_peers.StandInPeers(self.workdir, switches=SWITCHES)
        self.peers.start()
        self.addCleanup(self.peers.stop)
        self.addCleanup(self.show_logs)
        self.configs = [self.peers.read_config(switch) for switch in self.peers.switches]
        # The fixture itself: a file credited to the wrong switch must show.
        self.assertEqual(len(set(self.configs)), SWITCHES)

    def show_logs(self):
        # ctest shows a test's output only when it fails, which is when the
        # peers' side of the story is wanted.
        for name in sorted(os.listdir(self.peers.log_dir)):
            with open(os.path.join(self.peers.log_dir, name), errors="replace") as log:
                print("--- %s\n%s" % (name, log.read()))

    def switch(self, number):
        return self.peers.switches[number - 1]

    def reference_lines(self, rows):
        """What the real cfgsnap -l prints for each row, run against the same
        switches (all at once, each switch by one cfgsnap), stamps masked.
        The files those runs leave at the TFTP server are removed again."""
        runs = [subprocess.Popen([CFGSNAP, row.switch.agent, row.community, TFTP_SERVER,
                                  row.file_name, "-l"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                for row in rows]
        lines = []
        for run in runs:
            output, errors = run.communicate(timeout=RUN_LIMIT_SECONDS)
            self.assertEqual(errors, b"")
            line = output.decode("latin-1")
            self.assertRegex(line, "^" + STAMP + " Switch [^\n]*\n$")
            lines.append(without_stamp(line))
        for name in os.listdir(self.peers.tftp_root):
            os.unlink(os.path.join(self.peers.tftp_root, name))
        return lines

    def handler_log_offsets(self):
        return [os.path.getsize(switch.switch_log) for switch in self.peers.switches]

    def handler_log_since(self, switch, offsets):
        with open(switch.switch_log, errors="replace") as log:
            log.seek(offsets[switch.number - 1])
            return log.read()

    def run_fleet(self, rows):
        inventory = os.path.join(self.workdir, "switches.txt")
        with open(inventory, "w") as out:
            out.write("# stand-in switches\n")
            out.writelines(row.inventory_line() + "\n" for row in rows)
        os.chmod(inventory, 0o600)
        report_path = os.path.join(self.workdir, "report.json")
        run = subprocess.run(
            [FLEET, "--tftp-server", TFTP_SERVER, "--json", report_path, inventory],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_LIMIT_SECONDS,
            check=False)
        output = run.stdout.decode("latin-1")
        self.assertEqual(run.stderr, b"")
        with open(report_path) as source:
            report = json.load(source)
        return run.returncode, output, report

    def check_run(self, rows, expected_status):
        """Runs the fleet over `rows` and checks every switch's part of it.

        Returns the fleet's standard output.
        """
        expected_lines = self.reference_lines(rows)
        offsets = self.handler_log_offsets()
        status, output, report = self.run_fleet(rows)
        self.assertEqual(status, expected_status, output)

        # One line per switch, in the order they finished, then the summary.
        log_part, summary_marker, _ = output.partition("Summary:")
        self.assertEqual(summary_marker, "Summary:", output)
        lines = log_part.splitlines(keepends=True)
        self.assertEqual(sorted(map(without_stamp, lines)), sorted(expected_lines), output)

        self.assertEqual([entry["agent"] for entry in report["switches"]],
                         [row.switch.agent for row in rows])
        saved_names = []
        for row, entry in zip(rows, report["switches"]):
            with self.subTest(agent=row.switch.agent, community=row.community):
                self.assertEqual(entry["fileName"], row.file_name)
                # The line is stamped with this switch's own start, in local time.
                start = entry["start"]
                seconds = calendar.timegm(time.strptime(start[:19], "%Y-%m-%dT%H:%M:%S"))
                own_line = [line for line in lines
                            if (" Switch %s " % row.switch.agent) in line]
                self.assertEqual(len(own_line), 1, output)
                self.assertTrue(own_line[0].startswith(
                    time.strftime("%Y/%m/%d %H:%M:%S ", time.localtime(seconds))),
                    (own_line[0], start))
                handler_log = self.handler_log_since(row.switch, offsets)
                reads = re.findall(r"result read: (\d+)", handler_log)
                if row.community == stand_in_peers.RW_COMMUNITY:
                    self.assertEqual(entry["outcome"], "saved")
                    self.assertEqual(entry["result"], 2)
                    self.assertEqual(entry["text"], "Configuration saved successfully")
                    # Each poll is one read of the switch's result: 1 while it
                    # uploads, then 2.
                    self.assertEqual(entry["polls"], len(reads), handler_log)
                    self.assertGreaterEqual(len(reads), 2, handler_log)
                    self.assertEqual(reads, ["1"] * (len(reads) - 1) + ["2"], handler_log)
                    # The switch was told this row's name, and sent from its
                    # own address.
                    self.assertIn("uploading %d octets from %s to %s as %r" %
                                  (len(self.configs[row.switch.number - 1]), row.switch.agent,
                                   TFTP_SERVER, row.file_name), handler_log)
                    saved = os.path.join(self.peers.tftp_root, row.file_name)
                    with open(saved, "rb") as received:
                        self.assertEqual(received.read(), self.configs[row.switch.number - 1])
                    saved_names.append(row.file_name)
                else:
                    # snmpd refuses a set with the read-only community
                    # (noSuchName): the fleet calls that refused, with
                    # cfgsnap's text, and never polls.
                    self.assertEqual(entry["outcome"], "refused")
                    self.assertIsNone(entry["result"])
                    self.assertEqual(entry["text"], REFUSED_TEXT)
                    self.assertEqual(entry["polls"], 0)
                    self.assertEqual(reads, [], handler_log)
                    self.assertNotIn("uploading", handler_log)
        # Nothing else arrived at the TFTP server.
        self.assertEqual(sorted(os.listdir(self.peers.tftp_root)), sorted(saved_names))
        counts = {name: count for name, count in report["counts"].items() if count}
        refused = sum(row.community != stand_in_peers.RW_COMMUNITY for row in rows)
        expected_counts = {"saved": len(rows) - refused}
        if refused:
            expected_counts["refused"] = refused
        self.assertEqual(counts, expected_counts)
        return output

    def test_every_switch_saves_its_own_configuration(self):
        rows = [Row(self.switch(1), "private"),
                Row(self.switch(2), "private", "lab-sw2.cfg"),
                Row(self.switch(3), "private", "{agent}-running.cfg")]
        output = self.check_run(rows, 0)
        self.assertNotIn("Not saved:", output)

    def test_read_only_community_is_refused_while_the_others_save(self):
        # What the real snmpd answers a set with the read-only community.
        refusal = subprocess.run(
            [SNMPSET, "-v1", "-c", stand_in_peers.RO_COMMUNITY, "-On", "-t", "5", "-r", "0",
             self.switch(4).agent, ".1.3.6.1.4.1.9.5.1.5.4.0", "i", "3"],
            env=dict(os.environ, MIBS="", SNMPCONFPATH=self.workdir),
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
        self.assertIn(b"(noSuchName)", refusal.stdout)
        rows = [Row(self.switch(1), "private", "lab-sw1.cfg"),
                Row(self.switch(2), "private"),
                Row(self.switch(3), "private", "lab-sw3.cfg"),
                Row(self.switch(4), "public", "lab-sw4.cfg")]
        output = self.check_run(rows, 1)
        not_saved = output.partition("Not saved:\n")[2].splitlines()
        self.assertEqual(not_saved[0], "  %s (lab-sw4.cfg): refused: %s" %
                         (self.switch(4).agent, REFUSED_TEXT), output)
        self.assertTrue(not_saved[1].startswith("Wall time: "), output)


def main():
    global FLEET, CFGSNAP
    parser = argparse.ArgumentParser()
    parser.add_argument("--fleet", required=True, help="path to the cfgsnap-fleet binary")
    parser.add_argument("--cfgsnap", required=True, help="path to the cfgsnap binary")
    args, rest = parser.parse_known_args()
    FLEET = os.path.abspath(args.fleet)
    CFGSNAP = os.path.abspath(args.cfgsnap)
    stand_in_peers.run_unittests_in_namespace(
        "the end-to-end tests of the fleet against several snmpd switches and tftpd-hpa",
        stand_in_peers.missing_requirements(), [sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
