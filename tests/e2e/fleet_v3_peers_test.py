#!/usr/bin/python3
"""End-to-end tests of cfgsnap-fleet over SNMPv3 against a stand-in switch:
Net-SNMP's snmpd with users made by createUser (in the file given with -c,
with -C) and the TFTP group handler of tests/peers/switch_tftp_group.py,
which uploads to the fleet's own receiver, in a private network and PID
namespace. Each protocol pair saves its file byte for byte; each failure
ends with its outcome and snmpError, and a wrong privacy passphrase with no
answer and the hint; tshark reads a captured run, discovery included, as
SNMPv3 with no malformed packet, and given the user's passphrases decrypts
every request and response after discovery (the set of the TFTP group,
the polls of its result, their answers), which it cannot without them,
with a wrong privacy passphrase or with another engine's keys.

Usage: fleet_v3_peers_test.py --fleet PATH [unittest arguments]
Exits 77 (skipped) when not root or the peers are not installed, except
under CI=true, where that is a failure.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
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


# PDU types as tshark's snmp.data numbers them.
GET_REQUEST, GET_RESPONSE, SET_REQUEST, REPORT = "0", "2", "3", "8"
# usmStatsUnknownEngineIDs.0: the Report that answers discovery (RFC 3414 4).
UNKNOWN_ENGINE_IDS = "1.3.6.1.6.3.15.1.1.4.0"
TFTP_GROUP = stand_in_peers.GROUP_SUBTREE.lstrip(".") + "."
COPY_TABLE = "1.3.6.1.4.1.9.9.96.1.1.1.1."
# msgFlags of an authPriv request (reportable) and of its response.
AUTH_PRIV_REQUEST, AUTH_PRIV_RESPONSE = "07", "03"
MARKER_PORT = 9  # discard: nothing listens, the datagrams only mark the capture
DISSECTED = ("frame.number", "snmp.msgFlags", "snmp.msgAuthoritativeEngineID", "snmp.data",
             "snmp.request_id", "snmp.name", "snmp.value.octets", "snmp.decrypted_pdu",
             "_ws.expert.message", "_ws.malformed")


def sha256aes_user(engine_id, priv_passphrase="priv-pass-256"):
    """The user of profile sha256aes as one row of Wireshark's SNMP users
    table, for tshark's -o: engine ID in hex (unquoted), user name, auth
    model, auth password, privacy protocol, privacy password."""
    return 'uat:snmp_users:%s,"sha256aes","SHA2-256","auth-pass-256","AES","%s"' % (
        engine_id, priv_passphrase)


def dissect(capture, options=()):
    """The SNMP datagrams of `capture` as tshark dissects them with the
    preferences `options`: per datagram, those fields of DISSECTED that it
    has, each a list of its values."""
    command = ["tshark", "-r", capture, "-Y", "udp.port == 161", "-T", "json"]
    for option in options:
        command += ["-o", option]
    for name in DISSECTED:
        command += ["-e", name]
    read = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    # Not the command: it holds the passphrases.
    if read.returncode != 0:
        raise RuntimeError("tshark could not read the capture: " + read.stderr.decode("latin-1"))
    return [packet["_source"]["layers"] for packet in json.loads(read.stdout)]


def one(packet, name):
    """The single value of field `name` in `packet`, or None."""
    values = packet.get(name, [])
    return values[0] if len(values) == 1 else None


def mark_capture(tshark, tshark_said, payload):
    """Sends `payload` to MARKER_PORT until `tshark` (-P, its lines in
    `tshark_said`) shows it captured; fails when tshark has ended. tshark says "Capturing on" before its
    capture process has opened the interface: only a captured datagram
    shows that what follows is captured, and, at the end, that what went
    before on lo is in the file."""
    pattern = "Len=%d" % len(payload)

    def captured():
        if tshark.poll() is not None:
            raise RuntimeError("tshark ended with status %d" % tshark.returncode)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.sendto(payload, (stand_in_peers.LOOPBACK, MARKER_PORT))
        return any(pattern in line and (" %d " % MARKER_PORT) in line for line in tshark_said)

    stand_in_peers.wait_until(captured, 20, "tshark to capture the marker %r" % payload)


class CaptureOfSnmpV3(unittest.TestCase):
    """One sha256aes run captured on lo: tshark reads it as SNMPv3 with no
    malformed packet, and with the user's passphrases it decrypts every
    request and response after discovery; without them, or with a wrong
    privacy passphrase or another engine's keys, it shows none of their
    PDUs."""

    @classmethod
    def setUpClass(cls):
        if shutil.which("tshark") is None:
            raise unittest.SkipTest("tshark is not installed")
        FleetOverSnmpV3.setUpClass()
        cls.addClassCleanup(FleetOverSnmpV3.tearDownClass)
        workdir = FleetOverSnmpV3.workdir
        cls.capture = os.path.join(workdir, "run.pcapng")
        said = os.open(os.path.join(workdir, "tshark.log"),
                       os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
        cls.addClassCleanup(os.close, said)
        tshark = subprocess.Popen(
            ["tshark", "-i", "lo", "-l", "-P", "-f", "udp port 161 or udp port %d" % MARKER_PORT,
             "-w", cls.capture],
            stdout=subprocess.PIPE, stderr=said, text=True, errors="replace")
        cls.addClassCleanup(tshark.stdout.close)
        seen = []
        reader = threading.Thread(target=lambda: seen.extend(tshark.stdout), daemon=True)
        reader.start()
        try:
            try:
                mark_capture(tshark, seen, b"start")
                run = FleetOverSnmpV3("run_fleet")
                cls.status, cls.output, _, _ = run.run_fleet("sha256aes")
                mark_capture(tshark, seen, b"end of capture")
            finally:
                tshark.send_signal(signal.SIGINT)
                tshark.wait(timeout=20)
                reader.join(timeout=5)
        except RuntimeError as error:
            with open(os.path.join(workdir, "tshark.log"), errors="replace") as log:
                raise RuntimeError("%s; tshark said: %s" % (error, log.read())) from error
        cls.clear = dissect(cls.capture)

    def secured(self, packets):
        """The authPriv datagrams of `packets`: requests, then responses."""
        flags = [one(packet, "snmp.msgFlags") for packet in packets]
        return ([p for p, f in zip(packets, flags) if f == AUTH_PRIV_REQUEST],
                [p for p, f in zip(packets, flags) if f == AUTH_PRIV_RESPONSE])

    def engine_id(self):
        """The agent's engine ID, as its discovery Report gives it."""
        reports = [p for p in self.clear if one(p, "snmp.data") == REPORT]
        self.assertEqual(len(reports), 1, self.clear)
        return one(reports[0], "snmp.msgAuthoritativeEngineID")

    def test_capture_dissects_as_snmpv3(self):
        self.assertEqual(self.status, 0, self.output)
        fields = subprocess.run(
            ["tshark", "-r", self.capture, "-Y", "udp.port == 161", "-T", "fields",
             "-e", "snmp.msgVersion", "-e", "snmp.msgFlags", "-e", "_ws.malformed",
             "-e", "_ws.expert.severity"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout.decode()
        lines = [line.split("\t") for line in fields.splitlines() if line]
        self.assertGreaterEqual(len(lines), 4, fields)
        for line in lines:
            self.assertEqual(line[0], "3", fields)
            self.assertEqual(line[2:], ["", ""][: len(line) - 2], fields)
        # Discovery goes in clear; the requests after it are authPriv.
        self.assertIn("07", [line[1] for line in lines], fields)
        # The capture holds the run from its start: discovery (reportable,
        # noAuthNoPriv, no bindings: RFC 3414 4) and the agent's Report.
        discovery, report = self.clear[:2]
        self.assertEqual(one(discovery, "snmp.msgFlags"), "04", self.clear)
        self.assertEqual(one(discovery, "snmp.data"), GET_REQUEST, self.clear)
        self.assertNotIn("snmp.name", discovery)
        self.assertEqual(one(report, "snmp.msgFlags"), "00", self.clear)
        self.assertEqual(report.get("snmp.name"), [UNKNOWN_ENGINE_IDS], self.clear)
        self.assertTrue(self.engine_id())

    def test_the_users_keys_decrypt_requests_and_responses(self):
        self.assertEqual(self.status, 0, self.output)
        packets = dissect(self.capture, [sha256aes_user(self.engine_id())])
        requests, responses = self.secured(packets)
        for packet in requests + responses:
            with self.subTest(frame=one(packet, "frame.number")):
                self.assertIn("snmp.decrypted_pdu", packet)
                # Authenticated, decrypted, and nothing else to say.
                self.assertEqual(packet.get("_ws.expert.message"), ["SNMP Authentication OK"],
                                 packet)
                self.assertNotIn("_ws.malformed", packet)
                names = packet.get("snmp.name", [])
                self.assertTrue(names, packet)
                for name in names:
                    self.assertTrue(name.startswith((TFTP_GROUP, COPY_TABLE)), packet)
        self.assertEqual({one(p, "snmp.data") for p in requests}, {SET_REQUEST, GET_REQUEST},
                         requests)
        self.assertEqual({one(p, "snmp.data") for p in responses}, {GET_RESPONSE}, responses)
        # Each request is answered, under its request-id.
        self.assertEqual(sorted(one(p, "snmp.request_id") for p in requests),
                         sorted(one(p, "snmp.request_id") for p in responses), packets)
        # The switch offers the TFTP group alone: the set names the server
        # and the file there, and the polls read its result.
        sets = [p for p in requests if one(p, "snmp.data") == SET_REQUEST]
        self.assertEqual(len(sets), 1, requests)
        self.assertEqual(sets[0]["snmp.name"], [TFTP_GROUP + "%d.0" % column
                                                for column in (1, 2, 3, 4)])
        self.assertEqual(sets[0]["snmp.value.octets"],
                         [stand_in_peers.LOOPBACK.encode().hex(), b"sw1.cfg".hex()])
        polls = [p for p in requests if one(p, "snmp.data") == GET_REQUEST]
        self.assertTrue(polls, requests)
        for poll in polls:
            self.assertEqual(poll["snmp.name"], [TFTP_GROUP + "5.0"], poll)

    def test_without_the_keys_no_pdu_shows(self):
        self.assertEqual(self.status, 0, self.output)
        engine_id = self.engine_id()
        another_engine = engine_id[:-2] + "%02x" % (int(engine_id[-2:], 16) ^ 1)
        # (case, users table, whether tshark flags each packet: only a key
        # that applies, and is wrong, makes a malformed PDU)
        cases = [
            ("no users", [], False),
            ("a wrong privacy passphrase", [sha256aes_user(engine_id, "not-the-priv-pass")], True),
            ("another engine's keys", [sha256aes_user(another_engine)], False),
        ]
        for case, options, flagged in cases:
            packets = dissect(self.capture, options) if options else self.clear
            requests, responses = self.secured(packets)
            self.assertTrue(requests and responses, packets)
            for packet in requests + responses:
                with self.subTest(case=case, frame=one(packet, "frame.number")):
                    self.assertNotIn("snmp.name", packet)
                    self.assertNotIn("snmp.data", packet)
                    self.assertNotIn("snmp.value.octets", packet)
                    self.assertEqual("_ws.malformed" in packet, flagged, packet)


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
