#!/usr/bin/python3
"""switch_copy_table.py: a stand-in switch's config-copy table for Net-SNMP's snmpd.

snmpd runs this program as a pass_persist handler (snmpd.conf(5)) for the
subtree 1.3.6.1.4.1.9.9.96 and talks to it over stdin/stdout, as
switch_tftp_group.py does. The table is 1.3.6.1.4.1.9.9.96.1.1.1.1.C.N,
column C of the row with index N (1 to 2^31-1):

    C   object                    type          access
    2   protocol                  integer       read-create   tftp(1)
    3   source file type          integer       read-create   runningConfig(4)
    4   destination file type     integer       read-create   networkFile(1)
    5   server address            ipaddress     read-create   IPv4 only
    6   file name                 string        read-create
    10  state                     integer       read-only     waiting(1), running(2),
                                                              successful(3), failed(4)
    13  fail cause                integer       read-only     when failed
    14  row status                integer       read-create   RowStatus (RFC 2579)
    15  server address type       integer       read-create   ipv4(1), ipv6(2)
    16  server address            octet         read-create   4 or 16 octets

RowStatus, as snmpd lets a pass_persist handler follow it:

- Before snmpd passes a SET to the handler it reads every binding, and
  refuses the SET if one is not there. So every writable column of any row
  index reads as something (its default), as though the row were always
  ready to be created; the read-only columns 10 and 13 exist only in rows
  that exist, and getnext walks only those.
- The bindings of one SET then arrive one at a time, in order, and nothing
  is rolled back. A set to a row that does not exist keeps the value in a
  row being created; row status createAndGo(4) marks it to go. The copy
  starts once the row is marked and has everything it needs (protocol tftp,
  running configuration to a network file, a server address and a file
  name), whichever binding comes last: the row becomes active(1) with state
  waiting(1).
- createAndGo on a row that exists, or active(1) on one that does not, is
  inconsistent-value; destroy(6) removes the row (and a row being
  created), whatever its copy is doing.

The copy uploads the running configuration (--config) with a real TFTP
client from the switch's own address (--source, or --source6 for an IPv6
server), as switch_tftp_group.tftp_put does: state running(2), paced to
take at least --upload-seconds, then successful(3), or failed(4) with fail
cause badFileName(2) (the server answered with TFTP error 1 or 2),
timeout(3) (it did not answer in --tftp-seconds) or unknown(1) (anything
else, or a server that is not on loopback).

Flags that make other switches:

    --no-inet-columns   columns 15 and 16 do not exist (snmpd refuses a SET
                        that names them), so that a manager must fall back
                        to column 5;
    --fail-cause N      every copy runs its upload time and then fails with
                        cause N, with nothing sent.

Diagnostics go to the file named by --log (created mode 0600 if it does not
exist; never through a link): each set, each row created and destroyed,
each upload and its outcome, each read of the state. Never to standard
error, which snmpd reads as answers.
"""

import argparse
import io
import ipaddress
import os
import socket
import stat
import sys
import threading
import time

import switch_tftp_group
from switch_tftp_group import TftpFailure, parse_oid, parse_set_value

TABLE = (1, 3, 6, 1, 4, 1, 9, 9, 96, 1, 1, 1, 1)
SUBTREE = TABLE[:9]
MAX_INDEX = 2 ** 31 - 1

PROTOCOL, SOURCE_TYPE, DEST_TYPE, SERVER, FILE_NAME = 2, 3, 4, 5, 6
STATE, FAIL_CAUSE, ROW_STATUS, ADDRESS_TYPE, ADDRESS = 10, 13, 14, 15, 16
WRITABLE = (PROTOCOL, SOURCE_TYPE, DEST_TYPE, SERVER, FILE_NAME, ROW_STATUS, ADDRESS_TYPE,
            ADDRESS)

TFTP = 1
RUNNING_CONFIG = 4
NETWORK_FILE = 1
IPV4, IPV6 = 1, 2

WAITING, RUNNING, SUCCESSFUL, FAILED = 1, 2, 3, 4
UNKNOWN, BAD_FILE_NAME, TIMEOUT = 1, 2, 3

ACTIVE, NOT_IN_SERVICE, NOT_READY, CREATE_AND_GO, CREATE_AND_WAIT, DESTROY = 1, 2, 3, 4, 5, 6

# The fail cause for each TFTP result of switch_tftp_group.tftp_put.
FAIL_CAUSES = {
    switch_tftp_group.RESULT_FILE_NOT_FOUND: BAD_FILE_NAME,
    switch_tftp_group.RESULT_ACCESS_VIOLATION: BAD_FILE_NAME,
    switch_tftp_group.RESULT_NO_RESPONSE: TIMEOUT,
}

# The diagnostics go where switch_tftp_group's go: main() opens the file.
log = switch_tftp_group.log


def open_log(path):
    """Opens `path` for appending: created 0600 when new, never through a link."""
    flags = os.O_WRONLY | os.O_APPEND | os.O_NOFOLLOW | os.O_CLOEXEC
    try:
        fd = os.open(path, flags | os.O_CREAT | os.O_EXCL, 0o600)
    except FileExistsError:
        # snmpd starts the handler again when it dies: the log it had stays.
        fd = os.open(path, flags)
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            os.close(fd)
            raise OSError("not a regular file: " + path)
    return io.open(fd, "a", encoding="utf-8")


class Row:
    def __init__(self):
        self.values = {PROTOCOL: TFTP, SOURCE_TYPE: RUNNING_CONFIG, DEST_TYPE: NETWORK_FILE,
                       ADDRESS_TYPE: IPV4}
        self.status = NOT_READY
        self.go = False  # createAndGo received while being created.
        self.state = None
        self.fail_cause = None

    def server(self):
        """The TFTP server's address as text, or None when the row has none."""
        if ADDRESS in self.values:
            octets = self.values[ADDRESS]
            kind = self.values.get(ADDRESS_TYPE)
            if kind == IPV4 and len(octets) == 4 or kind == IPV6 and len(octets) == 16:
                return str(ipaddress.ip_address(octets))
            return None
        return self.values.get(SERVER)

    def ready(self):
        return (self.values.get(PROTOCOL) == TFTP
                and self.values.get(SOURCE_TYPE) == RUNNING_CONFIG
                and self.values.get(DEST_TYPE) == NETWORK_FILE
                and FILE_NAME in self.values and self.server() is not None)


class CopyTable:
    def __init__(self, args):
        self.config = os.path.abspath(args.config)
        self.source = args.source
        self.source6 = args.source6
        self.upload_seconds = args.upload_seconds
        self.tftp_port = args.tftp_port
        self.tftp_seconds = args.tftp_seconds
        self.fail_cause = args.fail_cause
        self.columns = [PROTOCOL, SOURCE_TYPE, DEST_TYPE, SERVER, FILE_NAME, STATE, FAIL_CAUSE,
                        ROW_STATUS]
        if args.inet_columns:
            self.columns += [ADDRESS_TYPE, ADDRESS]
        self.lock = threading.Lock()
        self.rows = {}       # Index -> active Row.
        self.creating = {}   # Index -> Row being created.

    def instance(self, oid):
        """(column, index) of an instance of this table's columns, or None."""
        if len(oid) != len(TABLE) + 2 or oid[:len(TABLE)] != TABLE:
            return None
        column, index = oid[len(TABLE)], oid[len(TABLE) + 1]
        if column not in self.columns or not 1 <= index <= MAX_INDEX:
            return None
        return column, index

    def get(self, column, index):
        """(type, value text) of one instance, or None."""
        with self.lock:
            row = self.rows.get(index)
            if row is None:
                if column in (STATE, FAIL_CAUSE):
                    return None
                row = self.creating.get(index) or Row()
            if column == STATE:
                log("state read: row %d is %d" % (index, row.state))
            return self.value_of(row, column)

    @staticmethod
    def value_of(row, column):
        if column == STATE:
            return "integer", str(row.state)
        if column == FAIL_CAUSE:
            # A row that has not failed says unknown, as the object's
            # definition allows.
            return "integer", str(row.fail_cause or UNKNOWN)
        if column == ROW_STATUS:
            return "integer", str(row.status)
        if column == SERVER:
            server = row.values.get(SERVER, "0.0.0.0")
            return "ipaddress", server
        if column == FILE_NAME:
            return "string", row.values.get(FILE_NAME, "")
        if column == ADDRESS:
            return "octet", row.values.get(ADDRESS, b"").hex(" ")
        return "integer", str(row.values[column])

    def getnext(self, oid):
        with self.lock:
            indexes = sorted(self.rows)
        for column in self.columns:
            for index in indexes:
                if TABLE + (column, index) > oid:
                    answer = self.get(column, index)
                    if answer is not None:
                        return (column, index), answer
        return None

    def set(self, column, index, kind, text):
        """Answers DONE or one of the error words of snmpd.conf(5)."""
        log("set row %d column %d: %s %r" % (index, column, kind, text))
        if column in (STATE, FAIL_CAUSE):
            return "not-writable"
        value = self.parse(column, kind, text)
        if isinstance(value, str) and column not in (FILE_NAME, SERVER):
            return value  # An error word.
        if column in (FILE_NAME, SERVER) and value is None:
            return "wrong-type"
        with self.lock:
            row = self.rows.get(index)
            if column == ROW_STATUS:
                return self.set_status(index, row, value)
            if row is not None:
                # The copy of an active row has started: its columns stay.
                return "inconsistent-value" if row.values.get(column) != value else "DONE"
            row = self.creating.setdefault(index, Row())
            row.values[column] = value
            self.start_if_ready(index, row)
        return "DONE"

    def set_status(self, index, row, value):
        if value == DESTROY:
            self.creating.pop(index, None)
            if self.rows.pop(index, None) is not None:
                log("row %d destroyed" % index)
            return "DONE"
        if value == CREATE_AND_GO:
            if row is not None:
                return "inconsistent-value"
            creating = self.creating.setdefault(index, Row())
            creating.go = True
            self.start_if_ready(index, creating)
            return "DONE"
        if value == ACTIVE and row is not None:
            return "DONE"
        # createAndWait, notInService and active for a row that does not
        # exist: this switch creates rows only with createAndGo.
        return "inconsistent-value" if value in (ACTIVE, CREATE_AND_WAIT, NOT_IN_SERVICE) \
            else "wrong-value"

    def start_if_ready(self, index, row):
        if not row.go or not row.ready():
            return
        del self.creating[index]
        row.status = ACTIVE
        row.state = WAITING
        self.rows[index] = row
        log("row %d created: copy to %s as %r" % (index, row.server(), row.values[FILE_NAME]))
        threading.Thread(target=self.copy, args=(index, row), daemon=True).start()

    @staticmethod
    def parse(column, kind, text):
        if column == FILE_NAME:
            return text if kind in ("string", "octet") else None
        if column == SERVER:
            if kind != "ipaddress":
                return None
            try:
                return str(ipaddress.IPv4Address(text))
            except ValueError:
                return None
        if column == ADDRESS:
            if kind not in ("string", "octet"):
                return "wrong-type"
            octets = text.encode("latin-1")
            return octets if len(octets) in (4, 16) else "wrong-length"
        if kind != "integer":
            return "wrong-type"
        try:
            return int(text)
        except ValueError:
            return "wrong-value"

    def copy(self, index, row):
        started = time.monotonic()
        server, name = row.server(), row.values[FILE_NAME]
        with self.lock:
            row.state = RUNNING
        cause = None
        if self.fail_cause is not None:
            cause, reason = self.fail_cause, "failure injected"
        else:
            source = self.source6 if ":" in server else self.source
            log("row %d uploading %d octets from %s to %s as %r" %
                (index, os.path.getsize(self.config), source, server, name))
            try:
                tftp_put(server, self.tftp_port, name, self.config, source, self.tftp_seconds)
                reason = "saved"
            except TftpFailure as failure:
                cause, reason = FAIL_CAUSES.get(failure.result, UNKNOWN), str(failure)
            except Exception as error:  # A switch reports every other failure as unknown.
                cause, reason = UNKNOWN, "%s: %s" % (type(error).__name__, error)
        rest = self.upload_seconds - (time.monotonic() - started)
        if rest > 0:
            time.sleep(rest)
        log("row %d copy ended: %s (%s)" %
            (index, "successful" if cause is None else "failed, cause %d" % cause, reason))
        with self.lock:
            row.state = SUCCESSFUL if cause is None else FAILED
            row.fail_cause = cause


def tftp_put(host, port, name, path, source, seconds):
    """switch_tftp_group.tftp_put to an IPv4 or IPv6 address given as text."""
    address = ipaddress.ip_address(host)
    family = socket.AF_INET6 if address.version == 6 else socket.AF_INET
    switch_tftp_group.tftp_put(host, port, name, path, source, seconds, family)


def serve(table, reader, writer):
    def answer(*lines):
        writer.write("".join(line + "\n" for line in lines))
        writer.flush()

    def answer_value(column, index, found):
        kind, value = found
        value = value.replace("\n", " ").replace("\r", " ")
        answer("." + ".".join(map(str, TABLE + (column, index))), kind, value)

    while True:
        line = reader.readline()
        if not line:
            return
        command = line.strip()
        if command == "PING":
            answer("PONG")
        elif command == "get":
            where = table.instance(parse_oid(reader.readline()))
            found = table.get(*where) if where else None
            if found is None:
                answer("NONE")
            else:
                answer_value(where[0], where[1], found)
        elif command == "getnext":
            following = table.getnext(parse_oid(reader.readline()))
            if following is None:
                answer("NONE")
            else:
                answer_value(following[0][0], following[0][1], following[1])
        elif command == "set":
            where = table.instance(parse_oid(reader.readline()))
            kind, value = parse_set_value(reader.readline().rstrip("\n"))
            said = "not-writable" if where is None else table.set(where[0], where[1], kind, value)
            if said != "DONE":
                log("set refused: " + said)
            answer(said)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--config", required=True, help="the running configuration to upload")
    parser.add_argument("--upload-seconds", type=float, default=2.5,
                        help="least time a copy takes, whatever its outcome")
    parser.add_argument("--tftp-port", type=int, default=switch_tftp_group.TFTP_PORT)
    parser.add_argument("--tftp-seconds", type=float, default=3.0,
                        help="longest an upload may take before it counts as unanswered")
    parser.add_argument("--source", default="127.0.0.1",
                        help="the switch's own address, which IPv4 uploads leave from")
    parser.add_argument("--source6", default="::1",
                        help="the switch's own IPv6 address, which IPv6 uploads leave from")
    parser.add_argument("--no-inet-columns", dest="inet_columns", action="store_false",
                        help="columns 15 and 16 do not exist")
    parser.add_argument("--fail-cause", type=int, choices=range(1, 10),
                        help="every copy fails with this cause, sending nothing")
    parser.add_argument("--log", help="file to append diagnostics to")
    args = parser.parse_args()
    if args.log:
        switch_tftp_group.LOG = open_log(args.log)
    table = CopyTable(args)
    reader = io.TextIOWrapper(sys.stdin.buffer, encoding="latin-1", newline="\n")
    writer = io.TextIOWrapper(sys.stdout.buffer, encoding="latin-1", newline="\n")
    log("handler started")
    serve(table, reader, writer)
    log("handler ends: snmpd closed the pipe")


if __name__ == "__main__":
    main()
