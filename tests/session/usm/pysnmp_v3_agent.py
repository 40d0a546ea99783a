#!/usr/bin/python3
"""A pysnmp (Debian python3-pysnmp4) SNMPv3 command responder for
usm_pysnmp_test.cpp: one authPriv user, SHA-256 (RFC 7860) with AES-128
(RFC 3826), allowed to read and write the whole tree, on 127.0.0.1 and the
given port. Prints "ready" once it listens.

  pysnmp_v3_agent.py PORT USER AUTH-PASSPHRASE PRIV-PASSPHRASE
"""
import os
import sys

from pysnmp.carrier.asyncore.dgram import udp
from pysnmp.entity import config, engine
from pysnmp.entity.rfc3413 import cmdrsp, context

if os.environ.get("PYSNMP_DEBUG"):
    from pysnmp import debug
    debug.setLogger(debug.Debug("all"))

port, user, auth_passphrase, priv_passphrase = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
snmp_engine = engine.SnmpEngine()
config.addTransport(snmp_engine, udp.domainName,
                    udp.UdpTransport().openServerMode(("127.0.0.1", int(port))))
config.addV3User(snmp_engine, user, config.usmHMAC192SHA256AuthProtocol, auth_passphrase,
                 config.usmAesCfb128Protocol, priv_passphrase)
config.addVacmUser(snmp_engine, 3, user, "authPriv", (1, 3, 6), (1, 3, 6))
snmp_context = context.SnmpContext(snmp_engine)
cmdrsp.GetCommandResponder(snmp_engine, snmp_context)
cmdrsp.SetCommandResponder(snmp_engine, snmp_context)
snmp_engine.transportDispatcher.jobStarted(1)
print("ready", flush=True)
snmp_engine.transportDispatcher.runDispatcher()
