#!/usr/bin/env python3
"""Local stand-in of a Waku node's REST relay interface (autosharding endpoints).

Serves the three requests the program makes, the way a real node answers them:

  POST /relay/v1/auto/subscriptions      ["<content topic>", ...]            -> 200 "OK"
  POST /relay/v1/auto/messages           {"contentTopic": ..., "payload": ...} -> 200 "OK"
  GET  /relay/v1/auto/messages/<topic>   (topic percent-encoded as one path segment)
                                          -> 200 JSON array of cached messages, then cleared

A topic becomes known when it is subscribed or when a message is published on it (a real node
caches every message of the shards it relays); a GET for an unknown topic is a 404 whose body is
the topic. The cache holds at most --cache-capacity messages over all topics, evicting the oldest.

For tests, faults can be switched on at start (--control, --duplicates, --null-when-empty) or
while running, with POST /__control and a JSON object holding any of:

  "fail":   {"kind": K, "status": S, "body": B, "count": N, "content_type": T, "repeat": R}
            the next N requests of kind K answer status S with body B (R times over) instead
  "hang":   {"kind": K, "seconds": S, "count": N}
            the next N requests of kind K get no reply for S seconds, then the connection closes
  "delay":  {"kind": K, "seconds": S, "count": N}
            the next N requests of kind K are answered normally, but only after S seconds
  "duplicates": true       a GET no longer clears what it returns
  "null_when_empty": true  a GET with nothing to return answers `null` instead of `[]`
  "inject": {"topic": T, "elements": [...]}   raw reply elements appended to the topic's cache
  "move":   {"from": T1, "to": T2, "mutate": M}
            cached messages of T1 go to T2; M: "flip_last_byte", "truncate:N" or absent
  "flood":  {"topic": T, "element": E, "count": N}
            every GET of T answers a JSON array of N copies of the element E (raw JSON text):
            a hostile node's huge reply, built without holding N parsed elements; each "{n}"
            in E becomes the standard base64 of the copy's 4-byte index, so copies can differ.
            With "polls": P, only the next P GETs get the flood, each with the next N indices
            (N new copies every time), and later ones `[]`
  "reset":  true           forgets all faults, modes, topics and messages
  "archive": {"mode": M, ...}  how GET /store/v3/messages misbehaves (with --store):
            "endless"    every page, full or empty, claims another page with a fresh cursor
            "same_page"  every page gives the same cursor again
            "huge"       every page is a reply of "mb" megabytes (default 100) that never ends
                         before that size
            "future"     archived messages are given timestamps a day ahead
            "other_topic" the content-topic filter is ignored: other topics' messages come too
            "normal"     back to a sound archive

With --store the node also keeps an archive of everything published (not cleared by polls) and
answers GET /store/v3/messages as nwaku does: contentTopics, startTime, endTime (ns),
includeData, pageSize (default 20, at most 100), ascending and cursor (a message hash in hex);
K "store" names its requests. Without --store that route is unknown (404), as on a node that
keeps no archive.

K is "publish", "subscribe", "poll", "store" or "any". GET /__control gives the known topics with the
number of messages cached for each, how many requests of each kind arrived, and how many are
being held by "hang" or "delay" right now. Only the Python standard library is used.

With --port 0 the system picks the port; the first line on standard output is the port number.
The server ends when its parent process ends, when standard input (a pipe or terminal) is
closed, or after --max-lifetime seconds.
"""

import argparse
import base64
import binascii
import hashlib
import json
import os
import stat
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MAX_MESSAGE_SIZE = 153600
PUBLISH_PATH = "/relay/v1/auto/messages"
SUBSCRIBE_PATH = "/relay/v1/auto/subscriptions"
CONTROL_PATH = "/__control"
STORE_PATH = "/store/v3/messages"
KINDS = ("publish", "subscribe", "poll", "store", "any")
PUBSUB_TOPIC = "/waku/2/rs/1/6"


def topic_error(topic):
    """The autosharding parser's complaint about a content topic, or None if it is valid."""
    if not topic.startswith("/"):
        return "invalid format: content-topic '%s' must start with slash" % topic
    parts = topic[1:].split("/")
    if len(parts) == 5 and parts[0].isdigit():
        if int(parts[0]) > 0:
            return "Generation > 0 are not supported yet"
        parts = parts[1:]
    if len(parts) != 4 or any(p == "" for p in parts):
        return "invalid format: content-topic '%s' missing part" % topic
    return None


def decode_payload(text):
    """Standard base64, padded or not, as a node accepts it; None if it does not decode."""
    if not isinstance(text, str):
        return None
    padded = text + "=" * (-len(text) % 4)
    try:
        return base64.b64decode(padded, validate=True)
    except (binascii.Error, ValueError):
        return None


def varint_size(n):
    size = 1
    while n >= 0x80:
        n >>= 7
        size += 1
    return size


def encoded_message_size(payload, topic, meta):
    """Size of the protobuf-encoded message, the quantity the node's size limit applies to."""
    size = 0
    for field in (payload, topic.encode("utf-8"), meta):
        if field:
            size += 1 + varint_size(len(field)) + len(field)
    return size + 1 + 10  # the timestamp, a sint64 near 1.7e18


def no_duplicates(pairs):
    keys = [k for k, _ in pairs]
    for k in keys:
        if keys.count(k) > 1:
            raise ValueError("duplicate member `%s`" % k)
    return dict(pairs)



def flood_reply(element, first, count):
    """A JSON array of `count` copies of `element`, each "{n}" in it replaced by the base64 of the
    copy's 4-byte index, counting from `first`."""
    if "{n}" not in element:
        return ("[" + ",".join(element for _ in range(count)) + "]").encode("utf-8")
    head, tail = element.split("{n}", 1)
    parts = (
        head + base64.b64encode((i % (1 << 32)).to_bytes(4, "big")).decode("ascii") + tail
        for i in range(first, first + count)
    )
    return ("[" + ",".join(parts) + "]").encode("utf-8")

class Node:
    def __init__(self, capacity):
        self.lock = threading.Lock()
        self.capacity = capacity
        self.requests = {"publish": 0, "subscribe": 0, "poll": 0, "store": 0}
        self.store = False
        self.held = 0  # requests being held by "hang" or "delay" right now
        self.reset()

    def reset(self):
        self.cache = {}  # topic -> list of reply elements, in arrival order
        self.faults = []
        self.hangs = []
        self.delays = []
        self.duplicates = False
        self.null_when_empty = False
        self.floods = {}
        self.archive = []  # (timestamp, hash hex, element), in arrival order
        self.archive_mode = "normal"
        self.archive_mb = 100
        self.cursors = 0

    # ---- faults -------------------------------------------------------------------------

    def take(self, table, kind):
        for entry in table:
            if entry["count"] > 0 and entry["kind"] in (kind, "any"):
                entry["count"] -= 1
                return entry
        return None

    def control(self, doc):
        if not isinstance(doc, dict):
            raise ValueError("control document must be an object")
        if doc.get("reset"):
            self.reset()
        if "fail" in doc:
            f = doc["fail"]
            if f.get("kind") not in KINDS:
                raise ValueError("fail.kind must be one of %s" % (KINDS,))
            self.faults.append(
                {
                    "kind": f["kind"],
                    "status": int(f["status"]),
                    "body": f.get("body", "") * int(f.get("repeat", 1)),
                    "content_type": f.get("content_type", "text/plain"),
                    "count": int(f.get("count", 1)),
                }
            )
        for name, table in (("hang", self.hangs), ("delay", self.delays)):
            if name in doc:
                h = doc[name]
                if h.get("kind") not in KINDS:
                    raise ValueError("%s.kind must be one of %s" % (name, KINDS))
                table.append(
                    {"kind": h["kind"], "seconds": float(h.get("seconds", 60)), "count": int(h.get("count", 1))}
                )
        if "duplicates" in doc:
            self.duplicates = bool(doc["duplicates"])
        if "null_when_empty" in doc:
            self.null_when_empty = bool(doc["null_when_empty"])
        if "flood" in doc:
            f = doc["flood"]
            element, count = str(f["element"]), int(f["count"])
            if "polls" in f:
                self.floods[f["topic"]] = {"element": element, "count": count, "left": int(f["polls"]), "next": 0}
            else:
                self.floods[f["topic"]] = flood_reply(element, 0, count)
        if "archive" in doc:
            self.archive_mode = str(doc["archive"].get("mode", "normal"))
            self.archive_mb = int(doc["archive"].get("mb", 100))
        if "inject" in doc:
            i = doc["inject"]
            self.cache.setdefault(i["topic"], []).extend(i.get("elements", []))
        if "move" in doc:
            m = doc["move"]
            moved = [self.mutate(e, m.get("mutate")) for e in self.cache.get(m["from"], [])]
            if m["from"] in self.cache:
                self.cache[m["from"]] = []
            for e in moved:
                if isinstance(e, dict):
                    e["contentTopic"] = m["to"]
            self.cache.setdefault(m["to"], []).extend(moved)

    @staticmethod
    def mutate(element, how):
        if not how or not isinstance(element, dict):
            return element
        data = bytearray(base64.b64decode(element["payload"]))
        if how == "flip_last_byte" and data:
            data[-1] ^= 0x01
        elif how.startswith("truncate:"):
            data = data[: int(how.split(":", 1)[1])]
        else:
            raise ValueError("unknown mutation %r" % how)
        out = dict(element)
        out["payload"] = base64.b64encode(bytes(data)).decode("ascii")
        return out

    # ---- relay --------------------------------------------------------------------------

    def publish(self, topic, payload, meta, timestamp, version, ephemeral):
        element = {
            "payload": base64.b64encode(payload).decode("ascii"),
            "contentTopic": topic,
            "version": version,
            "timestamp": timestamp,
        }
        if meta:
            element["meta"] = base64.b64encode(meta).decode("ascii")
        element["ephemeral"] = ephemeral
        element["proof"] = ""
        if self.store and not ephemeral:
            digest = hashlib.sha256(
                PUBSUB_TOPIC.encode() + payload + topic.encode("utf-8") + meta + timestamp.to_bytes(8, "big")
            ).hexdigest()
            self.archive.append((timestamp, "0x" + digest, element))
        messages = self.cache.setdefault(topic, [])
        if element in messages:
            return
        messages.append(element)
        self.evict()

    def history(self, query):
        """(status, content type, body) of GET /store/v3/messages, or a generator body."""
        def one(name, default=None):
            values = query.get(name)
            return values[0] if values else default

        try:
            topics = [t for t in one("contentTopics", "").split(",") if t]
            start = int(one("startTime", "0"))
            end = int(one("endTime", "0"))
            size = int(one("pageSize", "20"))
        except ValueError as e:
            return 400, "text/plain", str(e).encode()
        size = 20 if size <= 0 else min(size, 100)
        ascending = one("ascending", "true") == "true"
        cursor = one("cursor")
        mode = self.archive_mode
        if mode == "huge":
            return 200, "application/json", None
        rows = [
            r for r in self.archive
            if (mode == "other_topic" or not topics or r[2]["contentTopic"] in topics)
            and (start <= 0 or r[0] >= start) and (end <= 0 or r[0] <= end)
        ]
        if mode == "other_topic":
            rows = [r for r in self.archive if r[0] >= start or start <= 0]
        rows.sort(key=lambda r: (r[0], r[1]), reverse=not ascending)
        at = 0
        if cursor:
            hashes = [r[1] for r in rows]
            if cursor in hashes:
                at = hashes.index(cursor) + 1
            elif mode not in ("endless", "same_page"):
                return 400, "text/plain", b"invalid cursor"
        page = rows[at : at + size]
        messages = []
        for ts, digest, element in page:
            message = dict(element)
            message.pop("proof", None)
            if mode == "future":
                message["timestamp"] = ts + 86400 * 10**9
            item = {"messageHash": digest}
            if one("includeData") == "true":
                item["message"] = message
            item["pubsubTopic"] = PUBSUB_TOPIC
            messages.append(item)
        reply = {"requestId": "stand-in", "statusCode": 200, "statusDesc": "OK", "messages": messages}
        if mode == "endless":
            self.cursors += 1
            reply["paginationCursor"] = "0x%064x" % self.cursors
        elif mode == "same_page":
            reply["paginationCursor"] = "0x" + "ab" * 32
        elif at + size < len(rows):
            reply["paginationCursor"] = page[-1][1]
        return 200, "application/json", json.dumps(reply, separators=(",", ":")).encode()

    def evict(self):
        while sum(len(v) for v in self.cache.values()) > self.capacity:
            oldest = None
            for topic, messages in self.cache.items():
                for i, e in enumerate(messages):
                    ts = e.get("timestamp", 0) if isinstance(e, dict) else 0
                    if oldest is None or ts < oldest[0]:
                        oldest = (ts, topic, i)
            del self.cache[oldest[1]][oldest[2]]

    def poll(self, topic):
        """(status, content type, body) of a GET for `topic`."""
        if topic in self.floods:
            flood = self.floods[topic]
            if isinstance(flood, bytes):
                return 200, "application/json", flood
            if flood["left"] == 0:
                return 200, "application/json", b"[]"
            flood["left"] -= 1
            first, flood["next"] = flood["next"], flood["next"] + flood["count"]
            return 200, "application/json", flood_reply(flood["element"], first, flood["count"])
        if topic not in self.cache:
            return 404, "text/plain", topic.encode("utf-8")
        messages = self.cache[topic]
        if not self.duplicates:
            self.cache[topic] = []
        if not messages and self.null_when_empty:
            return 200, "application/json", b"null"
        body = json.dumps(messages, separators=(",", ":"), ensure_ascii=False)
        return 200, "application/json", body.encode("utf-8")


class Handler(BaseHTTPRequestHandler):
    def version_string(self):
        return "waku-stand-in"

    def log_message(self, *args):
        pass

    @property
    def node(self):
        return self.server.node

    def reply(self, status, body=b"", content_type="text/plain"):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def huge_reply(self, megabytes):
        """A page of `megabytes` MB, written as it goes; a reader that stops early is no fault."""
        total = megabytes << 20
        head = b'{"messages":['
        filler = b'{"messageHash":"0x00","pubsubTopic":"' + b"a" * 4000 + b'"},'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(total))
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            self.wfile.write(head)
            sent = len(head)
            while sent + len(filler) < total:
                self.wfile.write(filler)
                sent += len(filler)
            self.wfile.write(b" " * (total - sent))
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def media_type_error(self):
        """The node's answer to a request body of the wrong media type, or None."""
        ctype = self.headers.get("Content-Type")
        if ctype is None:
            return "Invalid content type"
        media = ctype.split(";", 1)[0].strip().lower()
        if media not in ("application/json", "text/plain"):
            return "Wrong Content-Type, expected application/json or text/plain"
        return None

    def hold(self, seconds):
        with self.node.lock:
            self.node.held += 1
        time.sleep(seconds)
        with self.node.lock:
            self.node.held -= 1

    def injected(self, kind):
        """Answers with an injected fault if one is due; True when the request is handled."""
        with self.node.lock:
            self.node.requests[kind] += 1
            hang = self.node.take(self.node.hangs, kind)
            delay = None if hang else self.node.take(self.node.delays, kind)
            fault = None if hang else self.node.take(self.node.faults, kind)
        if hang:
            self.hold(hang["seconds"])
            self.close_connection = True
            return True
        if delay:
            self.hold(delay["seconds"])
        if fault:
            self.reply(fault["status"], fault["body"], fault["content_type"])
            return True
        return False

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == CONTROL_PATH:
            with self.node.lock:
                state = {
                    "topics": {t: len(m) for t, m in self.node.cache.items()},
                    "requests": self.node.requests,
                    "held": self.node.held,
                }
                body = json.dumps(state, separators=(",", ":"))
            return self.reply(200, body, "application/json")
        if path == STORE_PATH and self.node.store:
            if self.injected("store"):
                return None
            query = urllib.parse.parse_qs(self.path.split("?", 1)[1] if "?" in self.path else "")
            with self.node.lock:
                status, ctype, body = self.node.history(query)
            if body is None:
                return self.huge_reply(self.node.archive_mb)
            return self.reply(status, body, ctype)
        segments = path.split("/")
        if segments[:5] == ["", "relay", "v1", "auto", "messages"] and len(segments) == 6:
            if self.injected("poll"):
                return None
            topic = urllib.parse.unquote_plus(segments[5])
            with self.node.lock:
                status, ctype, body = self.node.poll(topic)
            return self.reply(status, body, ctype)
        return self.reply(404)

    def do_POST(self):
        path = self.path.split("?", 1)[0]
        if path == CONTROL_PATH:
            return self.control()
        if path == SUBSCRIBE_PATH:
            if self.injected("subscribe"):
                return None
            return self.subscribe()
        if path == PUBLISH_PATH:
            if self.injected("publish"):
                return None
            return self.publish()
        self.read_body()
        return self.reply(404)

    def control(self):
        try:
            doc = json.loads(self.read_body() or b"{}")
            with self.node.lock:
                self.node.control(doc)
        except (ValueError, KeyError, TypeError) as e:
            return self.reply(400, "bad control document: %s" % e)
        return self.reply(200, "OK")

    def subscribe(self):
        body = self.read_body()
        error = self.media_type_error()
        if error:
            return self.reply(400, error)
        if not body:
            return self.reply(400, "Missing content body")
        try:
            topics = json.loads(body)
            if not isinstance(topics, list) or not all(isinstance(t, str) for t in topics):
                raise ValueError("expected an array of strings")
        except ValueError as e:
            return self.reply(400, "Invalid content body, could not decode: Unable to deserialize data: %s" % e)
        with self.node.lock:
            for topic in topics:
                self.node.cache.setdefault(topic, [])
                error = topic_error(topic)
                if error:
                    return self.reply(500, "Subscribe failed:Autosharding error: %s" % error)
        return self.reply(200, "OK")

    def publish(self):
        body = self.read_body()
        error = self.media_type_error()
        if error:
            return self.reply(400, error)
        if not body:
            return self.reply(400)
        prefix = "Invalid content body, could not decode: Unable to deserialize data: "
        try:
            doc = json.loads(body, object_pairs_hook=no_duplicates)
        except ValueError as e:
            return self.reply(400, prefix + str(e))
        if not isinstance(doc, dict):
            return self.reply(400, prefix + "expected an object")
        for field in ("payload", "contentTopic"):
            if not isinstance(doc.get(field), str) or doc[field] == "":
                return self.reply(400, prefix + "Field `%s` is missing or empty" % field)
        payload = decode_payload(doc["payload"])
        meta = decode_payload(doc["meta"]) if "meta" in doc else b""
        if payload is None or meta is None:
            return self.reply(400)
        topic = doc["contentTopic"]
        error = topic_error(topic)
        if error:
            return self.reply(400, "Failed to publish. Autosharding error: %s" % error)
        if encoded_message_size(payload, topic, meta) > MAX_MESSAGE_SIZE:
            return self.reply(
                400, "Failed to publish: Message size exceeded maximum of %d bytes" % MAX_MESSAGE_SIZE
            )
        with self.node.lock:
            self.node.publish(
                topic,
                payload,
                meta,
                int(doc.get("timestamp", time.time_ns())),
                int(doc.get("version", 0)),
                bool(doc.get("ephemeral", False)),
            )
        return self.reply(200, "OK")


def watch_for_exit(max_lifetime):
    parent = os.getppid()
    deadline = time.monotonic() + max_lifetime

    def watch_parent():
        while time.monotonic() < deadline and os.getppid() == parent:
            time.sleep(0.2)
        os._exit(0)

    def watch_stdin():
        while sys.stdin.buffer.read(4096):
            pass
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()
    try:
        mode = os.fstat(0).st_mode
    except OSError:
        return
    # A regular file or /dev/null on standard input ends at once: only a pipe or a terminal
    # tells us that whoever started us has gone.
    if stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode) or os.isatty(0):
        threading.Thread(target=watch_stdin, daemon=True).start()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--port", type=int, default=8645)
    parser.add_argument("--cache-capacity", type=int, default=50)
    parser.add_argument("--max-lifetime", type=float, default=900.0, help="seconds")
    parser.add_argument("--duplicates", action="store_true", help="GET does not clear the cache")
    parser.add_argument("--null-when-empty", action="store_true", help="empty GET answers null")
    parser.add_argument("--control", action="append", default=[], help="a control document (JSON)")
    parser.add_argument("--store", action="store_true", help="keep an archive (GET /store/v3/messages)")
    args = parser.parse_args()

    node = Node(args.cache_capacity)
    node.store = args.store
    node.duplicates = args.duplicates
    node.null_when_empty = args.null_when_empty
    for doc in args.control:
        node.control(json.loads(doc))

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.node = node
    print(server.server_address[1], flush=True)
    watch_for_exit(args.max_lifetime)
    server.serve_forever()


if __name__ == "__main__":
    main()
