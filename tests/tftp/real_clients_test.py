#!/usr/bin/python3
"""Uploads to the TFTP receiver with real TFTP clients from Debian:
tftp-hpa's tftp, atftp, curl and busybox tftp, in octet and netascii mode
where the client offers it, with the default and with large block sizes.
Every stored file must match what the client sent, byte for byte, and the
receiver's report must give its size, SHA-256 and block size.

All traffic stays on 127.0.0.1 and ::1, on ports the receiver takes from
the system; no root is needed.

Usage: real_clients_test.py --receiver PATH [unittest arguments]
Exits 77 (skipped) when a client is missing, except under CI=true, where
that is a failure.
"""

import argparse
import hashlib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

RECEIVER = None
CLIENTS = {
    "tftp-hpa": "/usr/bin/tftp",
    "atftp": "/usr/bin/atftp",
    "curl": "/usr/bin/curl",
    "busybox": "/bin/busybox",
}
# A hang guard: each upload here takes well under a second.
CLIENT_LIMIT_SECONDS = 60


def client_command(client, mode, block_size, local, remote, port):
    """The command line that uploads `local` as `remote` with `client`."""
    port = str(port)
    if client == "tftp-hpa":
        # tftp-hpa's client negotiates no options: 512-octet blocks only.
        assert block_size is None
        return [CLIENTS[client], "127.0.0.1", port, "-m", mode, "-c", "put", local, remote]
    if client == "atftp":
        command = [CLIENTS[client], "-p", "-l", local, "-r", remote]
        if block_size:
            command += ["--option", "blksize %d" % block_size]
        if mode != "octet":
            command += ["--option", "mode %s" % mode]
        return command + ["127.0.0.1", port]
    if client == "curl":
        command = [CLIENTS[client], "-sS", "-T", local]
        if block_size:
            command += ["--tftp-blksize", str(block_size)]
        suffix = ";mode=%s" % mode if mode != "octet" else ""
        return command + ["tftp://127.0.0.1:%s/%s%s" % (port, remote, suffix)]
    if client == "busybox":
        assert mode == "octet"
        command = [CLIENTS[client], "tftp", "-p", "-l", local, "-r", remote]
        if block_size:
            command += ["-b", str(block_size)]
        return command + ["127.0.0.1", port]
    raise ValueError(client)


# (client, mode, block size or None for the default)
CASES = [
    ("tftp-hpa", "octet", None),
    ("tftp-hpa", "netascii", None),
    ("atftp", "octet", None),
    ("atftp", "octet", 1428),
    ("atftp", "octet", 8192),
    ("atftp", "octet", 65464),
    ("atftp", "netascii", None),
    ("atftp", "netascii", 1428),
    ("curl", "octet", None),
    ("curl", "octet", 1428),
    ("curl", "octet", 8192),
    ("curl", "netascii", None),
    ("busybox", "octet", None),
    ("busybox", "octet", 1428),
    ("busybox", "octet", 8192),
]


def case_name(client, mode, block_size):
    return "%s-%s-%s.cfg" % (client, mode, block_size or "default")


class RealClientsTest(unittest.TestCase):
    """One receiver for all cases; each case uploads a file of its own name."""

    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.mkdtemp(prefix="cfgsnap-tftp-clients-")
        cls.dir = os.path.join(cls.workdir, "dir")
        os.mkdir(cls.dir)
        # Binary content for octet mode: every octet value, lines of every
        # length, and more than one block at every block size tested.
        cls.binary = os.path.join(cls.workdir, "binary.cfg")
        with open(cls.binary, "wb") as out:
            out.write(bytes(range(256)) * 512 + os.urandom(70001))
        # Text for netascii: LF line ends and a bare CR, which the clients
        # send as CR LF and CR NUL and the receiver must turn back.
        cls.text = os.path.join(cls.workdir, "text.cfg")
        with open(cls.text, "wb") as out:
            for i in range(4000):
                out.write(b"interface GigabitEthernet0/%d\n description link %d\r ok\n" % (i, i))
            out.write(b"end\n")
        command = [RECEIVER, "--listen", "127.0.0.1:0", "--dir", cls.dir, "--dally-ms", "200"]
        for case in CASES:
            command += ["--allow", "127.0.0.1=" + case_name(*case)]
        cls.receiver = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        first = cls.receiver.stdout.readline().split()
        assert first and first[0] == "listening", first
        cls.port = int(first[1])

    @classmethod
    def tearDownClass(cls):
        cls.receiver.terminate()
        cls.receiver.wait(timeout=30)
        cls.receiver.stdout.close()
        shutil.rmtree(cls.workdir, ignore_errors=True)

    def next_report(self):
        line = self.receiver.stdout.readline()
        self.assertTrue(line, "the receiver ended")
        return line.split(None, 3) if line.startswith(("failed", "refused")) else line.split()

    def upload(self, client, mode, block_size):
        name = case_name(client, mode, block_size)
        local = self.text if mode == "netascii" else self.binary
        run = subprocess.run(client_command(client, mode, block_size, local, name, self.port),
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             timeout=CLIENT_LIMIT_SECONDS, check=False, cwd=self.workdir)
        output = run.stdout.decode(errors="replace")
        self.assertEqual(run.returncode, 0, "client failed: " + output)
        report = self.next_report()
        self.assertEqual(report[0], "completed", report)
        _, peer, reported_name, size, sha256, used_block, _ = report
        self.assertEqual(peer, "127.0.0.1")
        self.assertEqual(reported_name, name)
        with open(local, "rb") as sent_file:
            sent = sent_file.read()
        with open(os.path.join(self.dir, name), "rb") as stored_file:
            stored = stored_file.read()
        self.assertEqual(len(stored), len(sent))
        self.assertTrue(stored == sent, "stored file differs from the one sent")
        self.assertEqual(int(size), len(sent))
        self.assertEqual(sha256, hashlib.sha256(sent).hexdigest())
        self.assertEqual(int(used_block), block_size or 512)

    def test_1_uploads(self):
        for client, mode, block_size in CASES:
            with self.subTest(client=client, mode=mode, block_size=block_size):
                self.upload(client, mode, block_size)
        # No temporary file is left behind.
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(case_name(*c) for c in CASES))

    def test_2_second_upload_and_unknown_name_are_refused(self):
        # Runs after test_1_uploads (unittest sorts by name): the client
        # sees the ERROR and fails, and nothing is written.
        for name in ["unexpected.cfg", case_name("busybox", "octet", None)]:
            with self.subTest(name=name):
                run = subprocess.run(
                    client_command("busybox", "octet", None, self.binary, name, self.port),
                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                    timeout=CLIENT_LIMIT_SECONDS, check=False, cwd=self.workdir)
                self.assertNotEqual(run.returncode, 0)
                report = self.next_report()
                self.assertEqual(report[0], "refused", report)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "unexpected.cfg")))

    def test_3_ipv6_loopback(self):
        # A receiver of its own on ::1; curl and atftp upload over IPv6.
        try:
            with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as probe:
                probe.bind(("::1", 0))
        except OSError as error:
            if os.environ.get("CI") == "true":
                self.fail("::1 is not available in CI: %s" % error)
            self.skipTest("::1 is not available: %s" % error)
        store = os.path.join(self.workdir, "v6")
        os.mkdir(store)
        receiver = subprocess.Popen(
            [RECEIVER, "--listen", "::1:0", "--dir", store, "--dally-ms", "200",
             "--allow", "::1=curl.cfg", "--allow", "::1=atftp.cfg"],
            stdout=subprocess.PIPE, text=True)
        try:
            port = int(receiver.stdout.readline().split()[1])
            commands = {
                "curl.cfg": [CLIENTS["curl"], "-sS", "-T", self.binary,
                             "tftp://[::1]:%d/curl.cfg" % port],
                "atftp.cfg": [CLIENTS["atftp"], "-p", "-l", self.binary, "-r", "atftp.cfg",
                              "--option", "blksize 1428", "::1", str(port)],
            }
            with open(self.binary, "rb") as sent_file:
                sent = sent_file.read()
            for name, command in commands.items():
                with self.subTest(name=name):
                    run = subprocess.run(command, stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT,
                                         timeout=CLIENT_LIMIT_SECONDS, check=False)
                    self.assertEqual(run.returncode, 0, run.stdout.decode(errors="replace"))
                    report = receiver.stdout.readline().split()
                    self.assertEqual(report[:3], ["completed", "::1", name], report)
                    with open(os.path.join(store, name), "rb") as stored:
                        self.assertTrue(stored.read() == sent, "stored file differs")
        finally:
            receiver.terminate()
            receiver.wait(timeout=30)
            receiver.stdout.close()


def main():
    global RECEIVER
    parser = argparse.ArgumentParser()
    parser.add_argument("--receiver", required=True)
    args, rest = parser.parse_known_args()
    RECEIVER = args.receiver
    missing = [path for path in CLIENTS.values() if not os.access(path, os.X_OK)]
    if missing:
        problem = "not installed: %s (run tools/install-test-peers)" % " ".join(missing)
        if os.environ.get("CI") == "true":
            print("FAILED: the real-client tests must run in CI, but: " + problem)
            sys.exit(1)
        print("SKIPPED: " + problem)
        sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
