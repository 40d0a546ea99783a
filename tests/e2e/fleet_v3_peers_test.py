#!/usr/bin/python3
"""End-to-end tests of cfgsnap-fleet over SNMPv3 against a stand-in switch:
Net-SNMP's snmpd with users made by createUser (in the file given with -c,
with -C) and the TFTP group handler of tests/peers/switch_tftp_group.py,
which uploads to the fleet's own receiver, in a private network and PID
namespace. Each protocol pair saves its file byte for byte; each failure
ends with its outcome and snmpError, and a wrong privacy passphrase with no
answer and the hint; tshark reads a captured run as SNMPv3 with no
malformed packet.

Usage: fleet_v3_peers_test.py --fleet PATH [unittest arguments]
Exits 77 (skipped) when not root or the peers are not installed, except
under CI=true, where that is a failure.
"""

import argparse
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
RUN_LIMIT_SECONDS = 60

USERS = [
    "createUser shaaes SHA auth-pass-sha AES priv-pass-sha",
    "createUser sha256aes SHA-256 auth-pass-256 AES priv-pass-256",
    "createUser sha512aes SHA-512 auth-pass-512 AES priv-pass-512",
    "createUser md5des MD5 auth-pass-md5 DES priv-pass-md5",
    "createUser authonly SHA auth-pass-only",
    "createUser reader SHA-256 auth-pass-read AES priv-pass-read",
    "rwuser shaaes priv",
    "rwuser sha256aes priv",
    "rwuser sha512aes priv",
    "rwuser md5des priv",
    "rwuser authonly auth",
    "rouser reader priv",
]

PROFILES = """
[shaaes]
snmp = "3"
user = "shaaes"
auth = "sha"
auth-passphrase = "auth-pass-sha"
priv = "aes128"
priv-passphrase = "priv-pass-sha"
[sha256aes]
snmp = "3"
user = "sha256aes"
auth = "sha256"
auth-passphrase = "auth-pass-256"
priv = "aes128"
priv-passphrase = "priv-pass-256"
[sha512aes]
snmp = "3"
user = "sha512aes"
auth = "sha512"
auth-passphrase = "auth-pass-512"
priv = "aes128"
priv-passphrase = "priv-pass-512"
[md5des]
snmp = "3"
user = "md5des"
auth = "md5"
auth-passphrase = "auth-pass-md5"
priv = "des"
priv-passphrase = "priv-pass-md5"
[authonly]
snmp = "3"
user = "authonly"
auth = "sha"
auth-passphrase = "auth-pass-only"
[wrongauth]
snmp = "3"
user = "shaaes"
auth = "sha"
auth-passphrase = "not-the-passphrase"
priv = "aes128"
priv-passphrase = "priv-pass-sha"
[nobody]
snmp = "3"
user = "nobody"
auth = "sha"
auth-passphrase = "auth-pass-sha"
[privofauthonly]
snmp = "3"
user = "authonly"
auth = "sha"
auth-passphrase = "auth-pass-only"
priv = "aes128"
priv-passphrase = "priv-pass-only"
[reader]
snmp = "3"
user = "reader"
auth = "sha256"
auth-passphrase = "auth-pass-read"
priv = "aes128"
priv-passphrase = "priv-pass-read"
[wrongpriv]
snmp = "3"
user = "sha256aes"
auth = "sha256"
auth-passphrase = "auth-pass-256"
priv = "aes128"
priv-passphrase = "not-the-priv-pass"
"""


class SwitchOnly(stand_in_peers.StandInPeers):
    """The stand-in switch alone, with its SNMPv3 users: the fleet itself is
    the TFTP server."""

    def start(self):
        os.makedirs(self.log_dir, exist_ok=True)
        self.extra_snmpd_lines = USERS
        self.start_snmpd()


def show_logs(log_dir):
    for name in sorted(os.listdir(log_dir)):
        with open(os.path.join(log_dir, name), errors="replace") as log:
            print("--- %s\n%s" % (name, log.read()))


class FleetOverSnmpV3(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.mkdtemp(prefix="cfgsnap-fleet-v3-")
        cls.peers = SwitchOnly(cls.workdir)
        cls.peers.start()
        with open(cls.peers.config, "rb") as source:
            cls.sent = source.read()
        cls.profiles = os.path.join(cls.workdir, "profiles.toml")
        with open(os.open(cls.profiles, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as out:
            out.write(PROFILES)

    @classmethod
    def tearDownClass(cls):
        cls.peers.stop()
        shutil.rmtree(cls.workdir, ignore_errors=True)

    def run_fleet(self, profile, extra=()):
        """One run with one switch named through `profile`; its report entry."""
        received = os.path.join(self.workdir, "configs-" + profile)
        inventory = os.path.join(self.workdir, "switches-" + profile + ".txt")
        report = os.path.join(self.workdir, "report-" + profile + ".json")
        with open(inventory, "w") as out:
            out.write("%s @%s sw1.cfg\n" % (stand_in_peers.LOOPBACK, profile))
        run = subprocess.run(
            [FLEET, "--receive", received, "--listen", stand_in_peers.LOOPBACK,
             "--profiles", self.profiles, "--json", report] + list(extra) + [inventory],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_LIMIT_SECONDS,
            check=False)
        output = run.stdout.decode("latin-1") + run.stderr.decode("latin-1")
        for secret in ("pass-", "not-the"):
            self.assertNotIn(secret, output)
        with open(report) as source:
            entry = json.load(source)["switches"][0]
        return run.returncode, output, entry, os.path.join(received, "sw1.cfg")

    def test_each_protocol_pair_saves_byte_for_byte(self):
        for profile in ("shaaes", "sha256aes", "sha512aes", "md5des", "authonly"):
            with self.subTest(profile=profile):
                status, output, entry, saved = self.run_fleet(profile)
                if status != 0:
                    show_logs(self.peers.log_dir)
                self.assertEqual(status, 0, output)
                self.assertEqual(entry["outcome"], "saved", entry)
                with open(saved, "rb") as source:
                    self.assertEqual(source.read(), self.sent)

    def test_each_failure_gives_its_outcome(self):
        cases = [
            ("wrongauth", "refused", "wrongDigest"),
            ("nobody", "refused", "unknownUserName"),
            ("privofauthonly", "refused", "unsupportedSecLevel"),
            ("reader", "refused", "noAccess"),
            ("wrongpriv", "no-answer", None),
        ]
        for profile, outcome, snmp_error in cases:
            with self.subTest(profile=profile):
                # The hidden test option: no answer is known in 2 s, not 30.
                status, output, entry, saved = self.run_fleet(profile, ["--timeout-ms", "2000"])
                self.assertEqual(status, 1, output)
                self.assertEqual(entry["outcome"], outcome, entry)
                if snmp_error is not None:
                    self.assertEqual(entry.get("snmpError"), snmp_error, entry)
                    self.assertNotIn("hint", entry)
                else:
                    self.assertIn("wrong priv-passphrase", entry.get("hint", ""), entry)
                    self.assertIn("    hint: ", output)
                self.assertFalse(os.path.exists(saved))


class CaptureOfSnmpV3(unittest.TestCase):
    """tshark reads a captured SNMPv3 run as SNMPv3, with no malformed packet."""

    def setUp(self):
        if shutil.which("tshark") is None:
            self.skipTest("tshark is not installed")
        FleetOverSnmpV3.setUpClass()
        self.addCleanup(FleetOverSnmpV3.tearDownClass)

    def test_capture_dissects_as_snmpv3(self):
        capture = os.path.join(FleetOverSnmpV3.workdir, "run.pcapng")
        tshark = subprocess.Popen(["tshark", "-q", "-i", "lo", "-f", "udp port 161", "-w", capture],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(tshark.stderr.close)
        # tshark says "Capturing on" once it is (after a word on running as root).
        said = ""
        while "Capturing" not in said:
            line = tshark.stderr.readline().decode("latin-1")
            self.assertTrue(line, said)
            said += line
        run = FleetOverSnmpV3("run_fleet")
        status, output, entry, _ = run.run_fleet("sha256aes")
        tshark.send_signal(2)
        tshark.wait(timeout=20)
        self.assertEqual(status, 0, output)
        fields = subprocess.run(
            ["tshark", "-r", capture, "-T", "fields", "-e", "snmp.msgVersion", "-e",
             "snmp.msgFlags", "-e", "_ws.malformed", "-e", "_ws.expert.severity"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout.decode()
        lines = [line.split("\t") for line in fields.splitlines() if line]
        self.assertGreaterEqual(len(lines), 4, fields)
        for line in lines:
            self.assertEqual(line[0], "3", fields)
            self.assertEqual(line[2:], ["", ""][: len(line) - 2], fields)
        # Discovery goes in clear; the requests after it are authPriv.
        self.assertIn("07", [line[1] for line in lines], fields)


def main():
    global FLEET
    parser = argparse.ArgumentParser()
    parser.add_argument("--fleet", required=True, help="path to the cfgsnap-fleet binary")
    args, rest = parser.parse_known_args()
    FLEET = os.path.abspath(args.fleet)
    stand_in_peers.run_unittests_in_namespace(
        "the end-to-end test of the fleet over SNMPv3 against snmpd",
        stand_in_peers.missing_requirements(), [sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
