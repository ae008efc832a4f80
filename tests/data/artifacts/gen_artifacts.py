#!/usr/bin/env python3
"""Writes the reference room artifacts used by the end-to-end tests.

Everything is computed here with Python's standard library only, independently of the C++ code
under test: a fixed room key and admin seed, the derived values (HKDF-SHA-256 of RFC 5869 written
out below), the default constitution with its canonical bytes and hash, and the exact text each
command must print for them.

Run from anywhere: python3 tests/data/artifacts/gen_artifacts.py
"""

import base64
import hashlib
import hmac
import json
import pathlib

HERE = pathlib.Path(__file__).resolve().parent

K_ROOM = bytes(range(0x40, 0x60))
ADMIN_SEED = bytes([0xA5] * 32)
CREATED_AT = "2026-12-14T09:30:00Z"


def hkdf(ikm: bytes, info: bytes) -> bytes:
    prk = hmac.new(b"\x00" * 32, ikm, hashlib.sha256).digest()
    return hmac.new(prk, info + b"\x01", hashlib.sha256).digest()


def v0(label: str) -> bytes:
    return hkdf(K_ROOM, b"VKS_v0_" + label.encode())


def v3(label: str, context: bytes) -> bytes:
    return hkdf(K_ROOM, b"VKS_v3_" + label.encode() + b":" + context)


KEYGEN = b"VKS_v3_room_keygen"
CEREMONY = b"VKS_v3_zodir_offline_ceremony"


def b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).decode()


def dump(value) -> str:
    # Two-space indentation, ": " after keys, UTF-8 as is: the program's indented layout.
    return json.dumps(value, indent=2, ensure_ascii=False)


constitution = {
    "version": 1,
    "quorum_threshold_n": 1,
    "quorum_threshold_m": 1,
    "membership_mode": "pinned_keys",
    "retention_mode": "single_state",
    "last_n_value": 0,
    "delivery_mode": "STATELESS_RELAY",
    "transport_adapters": ["waku", "nostr"],
    "transport_no_downgrade": True,
    "checkpoint_updates": 0,
    "checkpoint_epochs": 0,
    "metadata_profile": "metadata_resistance",
    "room_mode": "zodir_offline_ceremony",
    "no_catchup": True,
}
canonical = json.dumps(constitution, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
assert len(canonical.encode()) == 383
constitution_hash = hashlib.sha256(canonical.encode()).digest()

room_id = "room_" + hashlib.sha256(K_ROOM).hexdigest()[:12]
sas = "%06d" % (int.from_bytes(v3("zodir_sas_material", CEREMONY)[:4], "big") % 1000000)
admission = v3("zodir_admission_secret", CEREMONY)
assert ADMIN_SEED != v3("zodir_admin_seed", CEREMONY)
topics = {name: v0(name) for name in ("topic_control", "topic_msg", "topic_file", "topic_presence")}
secrets = {name: v3(name, KEYGEN)
           for name in ("topic_material", "membership_state_signing_seed", "message_encryption_seed")}

package = {
    "version": 1,
    "room_mode": "zodir_offline_ceremony",
    "room_id": room_id,
    "k_room_b64": b64(K_ROOM),
    "admin_seed_b64": b64(ADMIN_SEED),
    "admission_secret_b64": b64(admission),
    "sas_fingerprint": sas,
    "constitution_hash_b64": b64(constitution_hash),
    "constitution": constitution,
    "created_at_utc": CREATED_AT,
}
invite = {
    "version": 1,
    "room_mode": "zodir_offline_ceremony",
    "room_id": room_id,
    "k_room_b64": b64(K_ROOM),
    "admission_secret_b64": b64(admission),
    "sas_fingerprint": sas,
    "constitution_hash_b64": b64(constitution_hash),
    "delivery_mode": "STATELESS_RELAY",
}
hex_topics = {k: v.hex() for k, v in topics.items()}
hex_secrets = {k: v.hex() for k, v in secrets.items()}
creator_state = {
    "admin_seed_b64": b64(ADMIN_SEED),
    "admission_secret_b64": b64(admission),
    "constitution_hash_b64": b64(constitution_hash),
    "created_at_utc": CREATED_AT,
    "delivery_mode": "STATELESS_RELAY",
    "is_admin": True,
    "k_room_b64": b64(K_ROOM),
    "room_id": room_id,
    "room_secrets": dict(sorted(hex_secrets.items())),
    "sas_fingerprint": sas,
    "server_room_registration": False,
    "topics": dict(sorted(hex_topics.items())),
}
joiner_state = {k: v for k, v in creator_state.items()
                if k not in ("admin_seed_b64", "created_at_utc", "server_room_registration")}
joiner_state["is_admin"] = False


def handoff(is_admin: bool) -> dict:
    return {
        "handoff_version": 1,
        "room_mode": "zodir_offline_ceremony",
        "room_id": room_id,
        "topics": hex_topics,
        "room_secrets": hex_secrets,
        "constitution_hash": constitution_hash.hex(),
        "sas_fingerprint": sas,
        "is_admin": is_admin,
        "delivery_mode": "STATELESS_RELAY",
        "no_catchup": True,
    }


outputs = {
    "package.json": dump(package),
    "invite.json": dump(invite),
    "creator_state.json": dump(creator_state),
    "joiner_state.json": dump(joiner_state),
    "handoff_creator.json": dump(handoff(True)),
    "handoff_joiner.json": dump(handoff(False)),
    "constitution_canonical.txt": canonical,
}
for name, text in outputs.items():
    # Files hold the printed text: the document and one line feed (the canonical text has none).
    end = "" if name.endswith(".txt") else "\n"
    (HERE / name).write_text(text + end, encoding="utf-8")
