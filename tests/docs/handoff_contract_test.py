#!/usr/bin/env python3
"""Checks the native handoff contract document against the program.

Every fenced block of the document introduced by a "<!-- checked: ... -->" line is compared with
what it claims to be: the program's output byte for byte, the carriers computed from that output
by their published rules, the canonical constitution against the printed hash, and the reference
derivation code run on the vector fixture (which must pass, and must fail on a damaged copy).

Usage: handoff_contract_test.py PROGRAM DOCUMENT FIXTURE   (run from the source directory)
"""

import base64
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile

PROGRAM, DOCUMENT, FIXTURE = sys.argv[1:4]
failures = []


def check(description, condition, detail=""):
    print(("ok: " if condition else "FAIL: ") + description)
    if not condition:
        failures.append(description)
        if detail:
            print("  " + detail.replace("\n", "\n  "))


def checked_blocks(text):
    """The fenced blocks that follow a "<!-- checked: NAME -->" line, by NAME."""
    blocks = {}
    pattern = re.compile(r"^<!-- checked: (.+?) -->\n```[a-z]*\n(.*?)\n```$", re.M | re.S)
    for match in pattern.finditer(text):
        blocks[match.group(1)] = match.group(2)
    return blocks


def run(*args):
    done = subprocess.run([PROGRAM, *args], capture_output=True, check=False)
    return done.returncode, done.stdout


def first_difference(want, got):
    for i, (a, b) in enumerate(zip(want, got)):
        if a != b:
            return "first difference at byte %d: document %r, program %r" % (
                i, want[max(0, i - 20):i + 20], got[max(0, i - 20):i + 20])
    return "lengths differ: document %d bytes, program %d bytes" % (len(want), len(got))


with open(DOCUMENT, encoding="utf-8") as f:
    document = f.read()
blocks = checked_blocks(document)

required = [
    "canonical-constitution",
    "vector-check",
    "export-transport tests/data/artifacts/package.json",
    "export-transport-joiner tests/data/artifacts/invite.json",
    "qr-text of export-transport tests/data/artifacts/package.json",
    "handoff-file of export-transport tests/data/artifacts/package.json",
]
for name in required:
    check("the document holds the checked block '%s'" % name, name in blocks)

# The commands' output, byte for byte: the block and the line feed the command adds.
handoffs = {}
for name, block in blocks.items():
    command = re.fullmatch(r"(export-transport(?:-joiner)?) (\S+)", name)
    if not command:
        continue
    status, output = run(command.group(1), command.group(2))
    handoffs[name] = output
    want = (block + "\n").encode("utf-8")
    check("'orvane-elite %s' prints the document's block" % name,
          status == 0 and output == want,
          "status %d; %s" % (status, first_difference(want, output)))

creator_name = "export-transport tests/data/artifacts/package.json"
creator = handoffs.get(creator_name)
if creator is not None:
    handoff = json.loads(creator)

    # The QR text: the prefix and padded base64url of the compact JSON, keys in printed order.
    compact = json.dumps(handoff, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    qr = "ORVANE-HANDOFF:V1:" + base64.urlsafe_b64encode(compact).decode("ascii")
    block = blocks.get("qr-text of " + creator_name, "")
    check("the QR text is the creator's handoff in the QR carrier", block == qr,
          first_difference(qr, block))
    check("the QR text is 18 + 4k bytes and fits one symbol (%d bytes)" % len(block),
          (len(block) - 18) % 4 == 0 and len(block) <= 2953)

    # The handoff file: the envelope, every object's keys sorted, indented, no final line feed.
    envelope = {"format": "orvane-elite-handoff", "version": 1, "encoding": "json",
                "payload": handoff}
    text = json.dumps(envelope, indent=2, sort_keys=True, ensure_ascii=False)
    block = blocks.get("handoff-file of " + creator_name, "")
    check("the handoff file is the creator's handoff in the file carrier", block == text,
          first_difference(text, block))

    # The canonical constitution: 383 bytes whose SHA-256 is the hash the program printed, and
    # the compact sorted form of the package's own constitution.
    canonical = blocks.get("canonical-constitution", "").encode("utf-8")
    check("the canonical constitution is 383 bytes", len(canonical) == 383,
          "it is %d bytes" % len(canonical))
    digest = hashlib.sha256(canonical).hexdigest()
    check("its SHA-256 is the constitution_hash the program prints",
          digest == handoff["constitution_hash"],
          "computed %s, printed %s" % (digest, handoff["constitution_hash"]))
    with open("tests/data/artifacts/package.json", encoding="utf-8") as f:
        package = json.load(f)
    check("it is the package's constitution, keys sorted, no whitespace",
          canonical == json.dumps(package["constitution"], sort_keys=True,
                                  separators=(",", ":")).encode("utf-8"))

# The reference derivation code: it passes on the fixture, catches a damaged copy, and derives
# the worked example's values from the reference package's room key.
code = blocks.get("vector-check", "")
with tempfile.TemporaryDirectory() as work:
    script = os.path.join(work, "check_vectors.py")
    with open(script, "w", encoding="utf-8") as f:
        f.write(code)
    done = subprocess.run([sys.executable, script, FIXTURE], capture_output=True, text=True,
                          check=False)
    with open(FIXTURE, encoding="utf-8") as f:
        fixture = json.load(f)
    count = len(fixture["derivation_vectors"])
    check("the reference code matches the fixture's %d vectors" % count,
          done.returncode == 0 and done.stdout == "%d vectors match\n" % count,
          done.stdout + done.stderr)
    stated = re.search(r"expect\s+`(\d+) vectors match`", document)
    check("the document tells the reader to expect what it prints",
          stated is not None and int(stated.group(1)) == count)

    secret = fixture["derivation_vectors"][0]["expected"]["room_secrets"]
    value = secret["message_encryption_seed_hex"]
    secret["message_encryption_seed_hex"] = value[:-1] + ("0" if value[-1] != "0" else "1")
    damaged = os.path.join(work, "damaged.json")
    with open(damaged, "w", encoding="utf-8") as f:
        json.dump(fixture, f)
    done = subprocess.run([sys.executable, script, damaged], capture_output=True, text=True,
                          check=False)
    check("the reference code fails on a fixture with one damaged value",
          done.returncode == 1 and "message_encryption_seed_hex" in done.stdout, done.stdout)

if creator is not None and code:
    namespace = {"__name__": "reference"}
    exec(compile(code, "vector-check", "exec"), namespace)  # pylint: disable=exec-used
    with open("tests/data/artifacts/package.json", encoding="utf-8") as f:
        k_room = base64.urlsafe_b64decode(json.load(f)["k_room_b64"])
    derived = namespace["derive"](k_room)
    handoff = json.loads(creator)
    expected = {
        "room_id": derived["room_id"],
        "topics": {k[:-4]: v for k, v in derived["topics"].items()},
        "room_secrets": {k[:-4]: v for k, v in derived["room_secrets"].items()},
        "sas_fingerprint": derived["zodir_derivations"]["sas_fingerprint"],
    }
    check("the reference code derives the worked example's room id, topics, secrets and SAS",
          all(handoff[k] == v for k, v in expected.items()))

if failures:
    print("%d failure(s)" % len(failures))
    sys.exit(1)
