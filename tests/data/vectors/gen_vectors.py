#!/usr/bin/env python3
"""Writes the derivation-vector fixture zodir_core_vectors_v1.json.

The values are computed here from first principles with Python's hashlib and hmac, independently
of the C++ code they check: HKDF-SHA-256 of RFC 5869 written out in a few lines, the labels and
contexts of the room key schedule, SHA-256 for the room id.

Run from anywhere: python3 tests/data/vectors/gen_vectors.py
"""

import hashlib
import hmac
import json
import pathlib

HERE = pathlib.Path(__file__).resolve().parent
# The build resolves the fixture as <this directory>/../../quiet-chambers/tests/fixtures.
OUTPUT = HERE / ".." / ".." / "quiet-chambers" / "tests" / "fixtures" / "zodir_core_vectors_v1.json"

CONTEXT_ROOM_KEYGEN = b"VKS_v3_room_keygen"
CONTEXT_ZODIR_CEREMONY = b"VKS_v3_zodir_offline_ceremony"


def hkdf_sha256(ikm: bytes, info: bytes) -> bytes:
    """RFC 5869 with no salt (32 zero bytes) and 32 bytes of output: T(1) only."""
    prk = hmac.new(b"\x00" * 32, ikm, hashlib.sha256).digest()
    return hmac.new(prk, info + b"\x01", hashlib.sha256).digest()


def hkdf_v0(ikm: bytes, label: str) -> bytes:
    return hkdf_sha256(ikm, b"VKS_v0_" + label.encode("ascii"))


def hkdf_v3(ikm: bytes, label: str, context: bytes) -> bytes:
    return hkdf_sha256(ikm, b"VKS_v3_" + label.encode("ascii") + b":" + context)


def room_id(k_room: bytes) -> str:
    return "room_" + hashlib.sha256(k_room).hexdigest()[:12]


def sas_material(k_room: bytes) -> bytes:
    return hkdf_v3(k_room, "zodir_sas_material", CONTEXT_ZODIR_CEREMONY)


def sas_fingerprint(k_room: bytes) -> str:
    return "%06d" % (int.from_bytes(sas_material(k_room)[:4], "big") % 1000000)


def expected(k_room: bytes) -> dict:
    return {
        "room_id": room_id(k_room),
        "topics": {
            "topic_control_hex": hkdf_v0(k_room, "topic_control").hex(),
            "topic_msg_hex": hkdf_v0(k_room, "topic_msg").hex(),
            "topic_file_hex": hkdf_v0(k_room, "topic_file").hex(),
            "topic_presence_hex": hkdf_v0(k_room, "topic_presence").hex(),
        },
        "room_secrets": {
            "topic_material_hex": hkdf_v3(k_room, "topic_material", CONTEXT_ROOM_KEYGEN).hex(),
            "membership_state_signing_seed_hex": hkdf_v3(
                k_room, "membership_state_signing_seed", CONTEXT_ROOM_KEYGEN
            ).hex(),
            "message_encryption_seed_hex": hkdf_v3(
                k_room, "message_encryption_seed", CONTEXT_ROOM_KEYGEN
            ).hex(),
        },
        "zodir_derivations": {
            "admission_secret_hex": hkdf_v3(
                k_room, "zodir_admission_secret", CONTEXT_ZODIR_CEREMONY
            ).hex(),
            "sas_fingerprint": sas_fingerprint(k_room),
            "admin_seed_derivable_hex": hkdf_v3(
                k_room, "zodir_admin_seed", CONTEXT_ZODIR_CEREMONY
            ).hex(),
        },
    }


def search_key(accept) -> bytes:
    """The first key of a fixed sequence that `accept` takes, so the file is reproducible."""
    counter = 0
    while True:
        key = hashlib.sha256(b"zodir vector search %d" % counter).digest()
        if accept(key):
            return key
        counter += 1


def main() -> None:
    keys = [
        ("all_zero", bytes(32)),
        ("all_ff", b"\xff" * 32),
        ("counting_00_1f", bytes(range(32))),
        ("random_1", bytes.fromhex("b9882b91e5a0831be001a003c83682717c09df2ae6e41d6a31d70d35dad86ea1")),
        ("random_2", bytes.fromhex("9f36ce9b680749aca393816e7e2b7920374c84484ee88e227096a33f769faef7")),
        ("random_3", bytes.fromhex("dee566ea2c1d41ace34cb100aa70fe65900ae000715d3f12a7352ab15875af15")),
        # The 32-bit prefix near its maximum, where the reduction modulo 1000000 wraps last.
        ("sas_material_high", search_key(lambda k: sas_material(k)[0] == 0xFF)),
        # A fingerprint below 1000, so the zero padding to six digits shows.
        ("sas_leading_zeros", search_key(lambda k: sas_fingerprint(k).startswith("000"))),
    ]
    fixture = {
        "format_version": "1",
        "schema": "zodir_core_vectors",
        "generated_by": "tests/data/vectors/gen_vectors.py (Python 3 hashlib and hmac)",
        "contract_ref": "orvane-zodir room key schedule v1: HKDF-SHA-256 (RFC 5869), "
        "info VKS_v0_<label> and VKS_v3_<label>:<context>",
        "notes": {
            "hkdf": "Every 32-byte value is HKDF-SHA-256 of k_room with no salt (32 zero bytes) "
            "and a 32-byte output.",
            "topics": "topic_* use info 'VKS_v0_' + label.",
            "room_secrets": "Room secrets use info 'VKS_v3_' + label + ':' + "
            "'VKS_v3_room_keygen'.",
            "zodir_derivations": "SAS material, admission secret and admin seed candidate use "
            "info 'VKS_v3_' + label + ':' + 'VKS_v3_zodir_offline_ceremony'.",
            "room_id": "'room_' followed by the first 12 lowercase hex digits of SHA-256(k_room).",
            "sas_fingerprint": "First 4 bytes of the SAS material as a big-endian integer, "
            "modulo 1000000, zero-padded to 6 digits.",
            "encoding": "All *_hex values are lowercase hexadecimal.",
        },
        "derivation_vectors": [
            {"name": name, "k_room_hex": key.hex(), "expected": expected(key)}
            for name, key in keys
        ],
        "validation_invariants": [
            {
                "name": "room_id_matches_k_room",
                "description": "room_id must equal 'room_' + first 12 hex digits of "
                "SHA-256(k_room).",
                "action": "reject",
                "field": "room_id",
            },
            {
                "name": "sas_fingerprint_matches_k_room",
                "description": "sas_fingerprint must be exactly 6 ASCII digits and equal the "
                "fingerprint derived from k_room.",
                "action": "reject",
                "field": "sas_fingerprint",
            },
            {
                "name": "admission_secret_matches_k_room",
                "description": "admission_secret must equal the value derived from k_room.",
                "action": "reject",
                "field": "admission_secret_b64",
            },
            {
                "name": "admin_seed_independent",
                "description": "A generated admin seed must never equal admin_seed_derivable; "
                "generation draws again and validation rejects it.",
                "action": "reject",
                "field": "admin_seed_b64",
            },
        ],
    }
    OUTPUT.parent.mkdir(parents=True, exist_ok=True)
    with open(OUTPUT, "w", encoding="utf-8") as f:
        json.dump(fixture, f, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()
