#!/usr/bin/python3
"""Prints the known-answer vectors of usm_keys_test.cpp, usm_digest_test.cpp
and usm_privacy_test.cpp for SHA-2 and the
ciphers, computed by pysnmp (Debian python3-pysnmp4, which hashes with
hashlib and encrypts with pycryptodome), an implementation independent of
the one under test. Run: /usr/bin/python3 tests/session/usm/make_usm_vectors.py"""
from pyasn1.type import univ
from pysnmp.proto.secmod.rfc3414 import localkey
from pysnmp.proto.secmod.rfc3414.auth import hmacmd5, hmacsha
from pysnmp.proto.secmod.rfc3414.priv import des
from pysnmp.proto.secmod.rfc3826.priv import aes
from pysnmp.proto.secmod.rfc7860.auth import hmacsha2

ENGINE = univ.OctetString(hexValue="000000000000000000000002")
PASSPHRASE = b"maplesyrup"
PRIV_PASSPHRASE = b"privacy-passphrase"
# A message-shaped input holding one run of zeros where the digest goes.
PREFIX = bytes(range(1, 41))
SUFFIX = b"scoped-pdu-octets"
PLAINTEXT = bytes(range(1, 38))  # 37 octets: not a multiple of either block size


def hexs(data):
    return " ".join("%02X" % b for b in data)


services = [
    ("md5", hmacmd5.HmacMd5()),
    ("sha", hmacsha.HmacSha()),
    ("sha224", hmacsha2.HmacSha2(hmacsha2.HmacSha2.sha224ServiceID)),
    ("sha256", hmacsha2.HmacSha2(hmacsha2.HmacSha2.sha256ServiceID)),
    ("sha384", hmacsha2.HmacSha2(hmacsha2.HmacSha2.sha384ServiceID)),
    ("sha512", hmacsha2.HmacSha2(hmacsha2.HmacSha2.sha512ServiceID)),
]
for name, service in services:
    ku = service.hashPassphrase(PASSPHRASE)
    kul = service.localizeKey(ku, ENGINE)
    message = PREFIX + bytes(service.digestLength) + SUFFIX
    signed = bytes(service.authenticateOutgoingMsg(univ.OctetString(kul), message))
    digest = signed[len(PREFIX):len(PREFIX) + service.digestLength]
    print(name)
    print("  key       ", hexs(bytes(ku)))
    print("  localised ", hexs(bytes(kul)))
    print("  digest    ", hexs(digest))

# The privacy keys follow the authentication protocol's hash (RFC 3826 1.2,
# RFC 3414 8.1.1.1); here SHA-256 for AES and MD5 for DES.
aes_service = aes.Aes()
aes_key = aes_service.localizeKey(hmacsha2.HmacSha2.sha256ServiceID,
                                  aes_service.hashPassphrase(hmacsha2.HmacSha2.sha256ServiceID,
                                                             PRIV_PASSPHRASE), ENGINE)
aes_service._localInt = 0x0102030405060708
cipher, salt = aes_service.encryptData(univ.OctetString(aes_key), (7, 12345, None), PLAINTEXT)
print("aes128 with sha256 keys, boots 7, time 12345")
print("  key       ", hexs(bytes(aes_key)))
print("  salt      ", hexs(bytes(salt)))
# pysnmp pads before its CFB pass; CFB is a stream, so the first octets are the message's.
print("  cipher    ", hexs(bytes(cipher)[:len(PLAINTEXT)]))

des_service = des.Des()
des_key = des_service.localizeKey(hmacmd5.HmacMd5.serviceID,
                                  des_service.hashPassphrase(hmacmd5.HmacMd5.serviceID,
                                                             PRIV_PASSPHRASE), ENGINE)
des_service._localInt = 0x0A0B0C0D
cipher, salt = des_service.encryptData(univ.OctetString(des_key), (7, 12345, None), PLAINTEXT)
print("des with md5 keys, boots 7 (zero padding)")
print("  key       ", hexs(bytes(des_key)))
print("  salt      ", hexs(bytes(salt)))
print("  cipher    ", hexs(bytes(cipher)))
