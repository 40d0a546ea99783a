#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpus: the protocol's wire examples, the
codec's test vectors, and one input per malformed class that has broken BER
readers before. Run it from anywhere; it rewrites fuzz/corpus/."""
import pathlib
import shutil

HERE = pathlib.Path(__file__).resolve().parent
OUT = HERE / "corpus"


def h(text):
    return bytes.fromhex(text.replace(" ", ""))


SET_REQUEST = h(
    "30 67 02 01 00 04 00 A3 60 02 01 7B 02 01 00 02 01 00 30 55 30 17 06 0B 2B 06 01 04 01 09"
    " 05 01 05 01 00 04 08 31 30 2E 30 2E 30 2E 35 30 16 06 0B 2B 06 01 04 01 09 05 01 05 02 00"
    " 04 07 73 77 31 2E 63 66 67 30 10 06 0B 2B 06 01 04 01 09 05 01 05 03 00 02 01 01 30 10 06"
    " 0B 2B 06 01 04 01 09 05 01 05 04 00 02 01 03")
GET_REQUEST = h("30 24 02 01 00 04 00 A0 1D 02 02 00 EA 02 01 00 02 01 00 30 11 30 0F 06 0B 2B 06 01"
                " 04 01 09 05 01 05 05 00 05 00")
GET_RESPONSE = h("30 25 02 01 00 04 00 A2 1E 02 02 00 EA 02 01 00 02 01 00 30 12 30 10 06 0B 2B 06"
                 " 01 04 01 09 05 01 05 05 00 02 01 02")
TRAP_FIELDS = h("06 06 2B 06 01 04 01 09 40 04 0A 01 01 01 02 01 06 02 01 03 43 01 64")


def message(pdu_tag, pdu_body, community=b"public"):
    """A message SEQUENCE around a PDU body, short-form lengths only."""
    inner = b"\x02\x01\x00" + b"\x04" + bytes([len(community)]) + community
    inner += bytes([pdu_tag, len(pdu_body)]) + pdu_body
    return b"\x30" + bytes([len(inner)]) + inner


def get_response(value):
    """The 39-octet reply with another value element in binding 1."""
    name = h("06 0B 2B 06 01 04 01 09 05 01 05 05 00")
    binding = b"\x30" + bytes([len(name) + len(value)]) + name + value
    blist = b"\x30" + bytes([len(binding)]) + binding
    return message(0xA2, h("02 02 00 EA 02 01 00 02 01 00") + blist, b"")


decoder = {
    "set_request": SET_REQUEST,
    "get_request": GET_REQUEST,
    "get_response": GET_RESPONSE,
    "trap_v1": message(0xA4, TRAP_FIELDS + h("30 00")),
    "v2_trap": message(0xA7, h("02 01 01 02 01 00 02 01 00") + h(
        "30 1A 30 0D 06 08 2B 06 01 02 01 01 03 00 43 01 64 30 09 06 03 2B 06 01 06 02 2B 06")),
    "value_counter64": get_response(h("46 09 00 FF FF FF FF FF FF FF FF")),
    "value_ipaddress": get_response(h("40 04 0A 01 01 01")),
    "value_opaque_null": get_response(h("05 00")),
    "value_unknown_tag": get_response(h("80 00")),
    "value_string": get_response(h("04 03 61 62 63")),
    "value_counter": get_response(h("41 05 00 FF FF FF FF")),
    "value_gauge": get_response(h("42 01 07")),
    "value_timeticks": get_response(h("43 02 01 00")),
    # Malformed classes.
    "length_past_end": GET_RESPONSE[:1] + b"\x7F" + GET_RESPONSE[2:],
    "long_form_zero_octets": h("30 80 02 01 00"),
    "long_form_five_octets": h("30 85 00 00 00 00 25") + GET_RESPONSE[2:],
    "indefinite_value": get_response(h("02 80 01 00 00")),
    "length_near_2_32": get_response(h("04 84 FF FF FF FF 41")),
    "length_near_2_63": get_response(h("04 88 7F FF FF FF FF FF FF FF 41")),
    "zero_length_integer": get_response(h("02 00")),
    "integer_over_4_octets": get_response(h("02 09 01 02 03 04 05 06 07 08 09")),
    "oid_trailing_continuation": get_response(h("06 03 2B 86 F7")),
    "oid_arc_over_32_bits": get_response(h("06 07 2B 90 80 80 80 80 00")),
    "oid_many_arcs": get_response(b"\x06\x81\xC8" + b"\x2B" + b"\x01" * 199),
    "ipaddress_not_4": get_response(h("40 06 0A 01 01 01 02 03")),
    "null_with_contents": get_response(h("05 02 41 42")),
    "trap_empty_enterprise": message(0xA4, h("06 00 40 04 0A 01 01 01 02 01 06 02 01 03 43 01 64 30 00")),
    "trap_long_enterprise": message(0xA4, b"\x06\x40" + b"\x2B" + b"\x81\x80\x80\x80\x00" * 12 + b"\x82\x37\x01" + h(
        "40 04 0A 01 01 01 02 01 06 02 01 03 43 01 64 30 00")),
    "trap_generic_max": message(0xA4, h("06 06 2B 06 01 04 01 09 40 04 0A 01 01 01 02 04 7F FF FF FF 02 01 03 43 01 64 30 00")),
    "binding_list_past_end": GET_RESPONSE[:20] + b"\x7F" + GET_RESPONSE[21:],
    "name_only_binding": message(0xA2, h("02 01 01 02 01 00 02 01 00 30 05 30 03 06 01 2B"), b""),
    "unknown_pdu_tag": message(0xA5, h("02 01 01 02 01 00 02 01 00 30 00")),
    "deep_nesting": b"\x30\x7E" + b"\x30\x7C" * 63,
}

values = {
    "integer": h("02 01 03"),
    "integer_234": h("02 02 00 EA"),
    "integer_zero_length": h("02 00"),
    "counter_5_octets": h("41 05 00 FF FF FF FF"),
    "timeticks": h("43 02 01 00"),
    "counter64_max": h("46 09 00 FF FF FF FF FF FF FF FF"),
    "counter64_2_32": h("46 05 01 00 00 00 00"),
    "string": h("04 03 61 62 63"),
    "string_nul": h("04 03 61 00 62"),
    "oid": h("06 0B 2B 06 01 04 01 09 05 01 05 05 00"),
    "oid_large_arc": h("06 08 2B 06 01 8F FF FF FF 7F"),
    "oid_trailing_continuation": h("06 02 2B 86"),
    "oid_overflow": h("06 07 2B 90 80 80 80 80 00"),
    "ipaddress": h("40 04 C0 A8 00 01"),
    "ipaddress_6": h("40 06 0A 01 01 01 02 03"),
    "opaque": h("44 04 41 00 FF 7E"),
    "opaque_long": b"\x44\x81\xC8" + bytes(range(200)),
    "null_default": h("05 00"),
    "indefinite": h("04 80"),
    "length_5_octets": h("04 85 00 00 00 00 01 41"),
    "length_over_16_bits": h("04 83 01 00 00"),
}

dotted = {
    "set_oid": b"1.3.6.1.4.1.9.5.1.5.1.0",
    "max_arc": b"1.3.4294967295",
    "wrap_arc": b"1.3.4294967296.-1",
    "first_arcs_wrap": b"7.300.1",
    "two_one_hundred": b"2.100.7",
    "dots": b"..1..3..",
    "empty": b"",
    "atoi": b" 7.+3.-1.abc.12abc",
    "ip": b"192.168.0.1",
    "ip_many": b"10.1.1.1.9.9",
    "long": b"1.3" + b".4294967295" * 900,
}


def tlv(tag, contents):
    """One element with the codec's length form (short up to 126)."""
    n = len(contents)
    if n <= 126:
        length = bytes([n])
    else:
        octets = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(octets)]) + octets
    return bytes([tag]) + length + contents


def v2c(pdu_tag, bindings, fields=h("02 02 00 EA 02 01 00 02 01 00"), version=1):
    """An SNMPv2c (or, with version 0, v1) message around one PDU."""
    blist = tlv(0x30, b"".join(tlv(0x30, name + value) for name, value in bindings))
    return tlv(0x30, bytes([2, 1, version]) + tlv(0x04, b"public") + tlv(pdu_tag, fields + blist))


RESULT_NAME = h("06 0B 2B 06 01 04 01 09 05 01 05 05 00")
COPY_STATE = h("06 12 2B 06 01 04 01 09 09 60 01 01 01 01 0A 87 FF FF FF 7F")

plain_pdu = {
    "set_request_v1": SET_REQUEST,
    "get_response_v1": GET_RESPONSE,
    "response_v2c": v2c(0xA2, [(RESULT_NAME, h("02 01 02"))]),
    "copy_state_v2c": v2c(0xA2, [(COPY_STATE, h("02 01 03"))]),
    "get_bulk": v2c(0xA5, [(h("06 08 2B 06 01 02 01 02 02 01"), h("05 00"))],
                    h("02 01 07 02 01 00 02 01 0A")),
    "inform": v2c(0xA6, [(h("06 08 2B 06 01 02 01 01 03 00"), h("43 01 64"))]),
    "v2_trap": v2c(0xA7, [(h("06 08 2B 06 01 02 01 01 03 00"), h("43 01 64")),
                         (h("06 0A 2B 06 01 06 03 01 01 04 01 00"), h("06 06 2B 06 01 06 03 01"))]),
    "report": v2c(0xA8, [(h("06 0A 2B 06 01 06 03 0F 01 01 04 00"), h("41 01 01"))]),
    "counter64": v2c(0xA2, [(RESULT_NAME, h("46 09 00 FF FF FF FF FF FF FF FF"))]),
    "counter64_no_pad": v2c(0xA2, [(RESULT_NAME, h("46 08 80 00 00 00 00 00 00 01"))]),
    "counter32_gauge_timeticks": v2c(0xA2, [(RESULT_NAME, h("41 05 00 FF FF FF FF")),
                                           (RESULT_NAME, h("42 01 07")),
                                           (RESULT_NAME, h("43 02 01 00"))]),
    "exceptions": v2c(0xA2, [(RESULT_NAME, h("80 00")), (RESULT_NAME, h("81 00")),
                             (RESULT_NAME, h("82 00"))]),
    "ipaddress_opaque_string": v2c(0xA2, [(RESULT_NAME, h("40 04 0A 01 01 01")),
                                         (RESULT_NAME, h("44 02 41 42")),
                                         (RESULT_NAME, h("04 03 61 00 62"))]),
    "error_not_writable": v2c(0xA2, [(COPY_STATE, h("02 01 03"))], h("02 01 07 02 01 11 02 01 01")),
    "two_octet_lengths": h("30 82 00 1B 02 82 00 01 01 04 82 00 01 70 A2 82 00 0D"
                           " 02 01 05 02 01 00 02 01 00 30 82 00 00"),
    "pdu_only_report": tlv(0xA8, h("02 01 01 02 01 00 02 01 00")
                           + tlv(0x30, tlv(0x30, h("06 0A 2B 06 01 06 03 0F 01 01 04 00 41 01 01")))),
    # Malformed classes.
    "version_3": v2c(0xA2, [(RESULT_NAME, h("02 01 02"))], version=3),
    "trailing_octet": v2c(0xA2, [(RESULT_NAME, h("02 01 02"))]) + b"\x00",
    "exception_with_contents": v2c(0xA2, [(RESULT_NAME, h("80 01 00"))]),
    "integer_5_octets": v2c(0xA2, [(RESULT_NAME, h("02 05 00 FF FF FF FF"))]),
    "oid_leading_80": v2c(0xA2, [(h("06 03 2B 80 01"), h("05 00"))]),
    "oid_129_arcs": v2c(0xA2, [(b"\x06\x81\x80\x2B" + b"\x01" * 127, h("05 00"))]),
    "high_tag_number": v2c(0xA2, [(RESULT_NAME, h("5F 01 00"))]),
    "trap_v1": message(0xA4, TRAP_FIELDS + h("30 00")),
    "indefinite": h("30 80 02 01 01 04 00 A2 80 00 00 00 00"),
}



def framed(*datagrams):
    """The TFTP machine's input: a mode octet, then each datagram after two
    length octets (an empty one fires the timer)."""
    out = b"\x00"
    for d in datagrams:
        out += len(d).to_bytes(2, "big") + d
    return out


def tftp_data(block, payload):
    return b"\x00\x03" + block.to_bytes(2, "big") + payload


tftp = {
    "wrq": b"\x00\x02sw1.cfg\x00octet\x00",
    "wrq_options": b"\x00\x02sw1.cfg\x00octet\x00blksize\x001428\x00tsize\x00300\x00timeout\x005\x00",
    "rrq_netascii": b"\x00\x01a/b.cfg\x00netascii\x00",
    "data": tftp_data(1, b"hostname sw1\r\n"),
    "ack": b"\x00\x04\xff\xff",
    "error": b"\x00\x05\x00\x03Disk full or allocation exceeded\x00",
    "oack": b"\x00\x06blksize\x008192\x00",
    "error_no_nul": b"\x00\x05\x00\x01oops",
    "request_odd_options": b"\x00\x02f\x00octet\x00blksize\x00",
    "unknown_opcode": b"\x00\x09abc",
    "transfer_octet": framed(tftp_data(1, b"12345678"), tftp_data(1, b"12345678"), b"",
                             tftp_data(2, b"abc")),
    "transfer_netascii": b"\x01" + framed(tftp_data(1, b"line\r\nx\r"), tftp_data(2, b"\x00y"))[1:],
    "transfer_timeouts": framed(tftp_data(1, b"12345678"), b"", b"", b"", b""),
}

def tlv(tag, body):
    """One element, lengths in the codec's form (short up to 126)."""
    n = len(body)
    if n <= 126:
        length = bytes([n])
    else:
        octets = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(octets)]) + octets
    return bytes([tag]) + length + body


ENGINE = h("80 00 1F 88 80 59 DC 48 61 45 A2 63 22")


def usm(engine=ENGINE, boots=h("05"), time=h("01 00"), user=b"backup", auth=bytes(24), priv=bytes(8)):
    return tlv(0x30, tlv(0x04, engine) + tlv(0x02, boots) + tlv(0x02, time) + tlv(0x04, user)
               + tlv(0x04, auth) + tlv(0x04, priv))


def v3(flags, security, data, msg_id=h("12 34")):
    header = tlv(0x30, tlv(0x02, msg_id) + tlv(0x02, h("00 FF E3")) + tlv(0x04, flags)
                 + tlv(0x02, h("03")))
    return tlv(0x30, tlv(0x02, h("03")) + header + tlv(0x04, security) + data)


def scoped(pdu, engine=ENGINE, context=b""):
    return tlv(0x30, tlv(0x04, engine) + tlv(0x04, context) + pdu)


REPORT = tlv(0xA8, h("02 01 00 02 01 00 02 01 00") + tlv(0x30, tlv(0x30, h(
    "06 0A 2B 06 01 06 03 0F 01 01 04 00 41 01 01"))))
v3_messages = {
    "discovery": v3(h("04"), usm(b"", h("00"), h("00"), b"", b"", b""),
                    scoped(h("A0 0B 02 01 2A 02 01 00 02 01 00 30 00"), b"")),
    "discovery_report": v3(h("00"), usm(user=b"", auth=b"", priv=b""), scoped(REPORT)),
    "auth_no_priv": v3(h("05"), usm(priv=b""), scoped(GET_REQUEST[7:])),
    "auth_priv": v3(h("07"), usm(), tlv(0x04, bytes(range(40)))),
    "long_form_lengths": v3(h("03"), h("30 82 00 2A 04 82 00 0D") + ENGINE + h(
        "02 01 05 02 02 01 00 04 06") + b"backup" + h("04 82 00 0C") + bytes(12) + h("04 00"),
                            tlv(0x04, bytes(16))),
    "truncated_security": v3(h("01"), usm()[:-3], scoped(GET_RESPONSE[7:])),
}


shutil.rmtree(OUT, ignore_errors=True)
for target, seeds in (("message_decoder_fuzzer", decoder), ("value_fuzzer", values),
                      ("dotted_text_fuzzer", dotted), ("plain_pdu_fuzzer", plain_pdu),
                      ("tftp_packet_fuzzer", tftp), ("v3_message_fuzzer", v3_messages)):
    folder = OUT / target
    folder.mkdir(parents=True)
    for name, data in seeds.items():
        (folder / name).write_bytes(data)
print("wrote", sum(len(s) for s in (decoder, values, dotted, plain_pdu, tftp, v3_messages)), "seeds to",
      OUT)
