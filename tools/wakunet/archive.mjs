// The message archive of one test-net node, as an nwaku node with --store=true keeps it: every
// message the node relays (not ephemeral ones, not ones stamped more than 20 s from the node's
// clock), kept for a retention time and up to a number of messages and of bytes, in a file that
// outlives a restart of the node, and served by GET /store/v3/messages with nwaku's query
// parameters and reply shape.
//
// The file is one JSON line a message. Only an index of it is held in memory (time, hash,
// topics, where its line lies): a query reads from the file the lines of the page it answers,
// so memory is bounded by the index, not by the messages.

import crypto from "node:crypto";
import fs from "node:fs";

const MAX_CLOCK_SKEW_NS = 20n * 1000000000n;
const DEFAULT_PAGE_SIZE = 20;
const MAX_PAGE_SIZE = 100;
export const DEFAULT_MAX_BYTES = 256 * 1024 * 1024;
// Lines of dropped messages stay in the file until they make up this much of the bound (or 1 MiB,
// whichever is more); then the file is written again without them.
const DEAD_SHARE = 0.1;
const CHUNK = 4 * 1024 * 1024;
const JSON_MEMBER = Buffer.from(',"json":');
export const NO_ARCHIVE = "No suitable service peer & no discovery method";

// 14/WAKU2-MESSAGE: SHA-256 over the pubsub topic, payload, content topic, meta and the
// timestamp as a big-endian 64-bit integer.
export function messageHash(pubsubTopic, m) {
  const stamp = Buffer.alloc(8);
  stamp.writeBigInt64BE(BigInt.asIntN(64, m.timestamp ?? 0n));
  return crypto
    .createHash("sha256")
    .update(Buffer.from(pubsubTopic, "utf8"))
    .update(Buffer.from(m.payload ?? []))
    .update(Buffer.from(m.contentTopic ?? "", "utf8"))
    .update(Buffer.from(m.meta ?? []))
    .update(stamp)
    .digest("hex");
}

function nowNs() {
  return BigInt(Date.now()) * 1000000n;
}

// The message member of a reply element, members in nwaku's order.
function storedJson(m) {
  const b64 = (bytes) => Buffer.from(bytes).toString("base64");
  let json = `{"payload":${JSON.stringify(b64(m.payload ?? []))}`;
  json += `,"contentTopic":${JSON.stringify(m.contentTopic ?? "")}`;
  json += `,"version":${m.version ?? 0}`;
  json += `,"timestamp":${(m.timestamp ?? 0n).toString()}`;
  if (m.meta && m.meta.length > 0) {
    json += `,"meta":${JSON.stringify(b64(m.meta))}`;
  }
  json += `,"ephemeral":false}`;
  return json;
}

// The same topic text for every row that names it, not one string a row.
const interned = new Map();
function intern(text) {
  let kept = interned.get(text);
  if (kept === undefined) {
    if (interned.size > 100000) {
      interned.clear();
    }
    interned.set(text, text);
    kept = text;
  }
  return kept;
}

// Calls `each(line, offset, length)` for every whole line of `fd` from `from` on (a line is
// whole once its newline is written); returns the offset after the last whole line.
function eachLine(fd, from, each) {
  const chunk = Buffer.alloc(CHUNK);
  let carry = Buffer.alloc(0);
  let at = from; // the file offset of carry's first byte
  for (;;) {
    const read = fs.readSync(fd, chunk, 0, CHUNK, at + carry.length);
    if (read === 0) {
      return at;
    }
    let data = carry.length > 0 ? Buffer.concat([carry, chunk.subarray(0, read)]) : chunk.subarray(0, read);
    let start = 0;
    for (let nl = data.indexOf(10, start); nl >= 0; nl = data.indexOf(10, start)) {
      each(data.subarray(start, nl), at + start, nl + 1 - start);
      start = nl + 1;
    }
    at += start;
    carry = Buffer.from(data.subarray(start));
    data = null;
  }
}

// The stored message of each row (in order), read from their lines in `fd`.
function readMessages(fd, rows) {
  return rows.map((r) => {
    const line = Buffer.alloc(r.length);
    fs.readSync(fd, line, 0, r.length, r.offset);
    return JSON.parse(line.toString("utf8")).json;
  });
}

export class Archive {
  // file: where the archive is kept (created when missing); retentionSeconds: how long a message
  // is kept; capacity: the most messages kept; maxBytes: the most bytes of the file's lines kept
  // (the oldest dropped first, for both); readOnly: another node's archive, read as it stands
  // and never written; empty: nothing read yet (the caller indexes).
  constructor({ file, retentionSeconds, capacity, maxBytes = DEFAULT_MAX_BYTES, readOnly = false, empty = false }) {
    this.file = file;
    this.readOnly = readOnly;
    this.retentionNs = BigInt(retentionSeconds) * 1000000000n;
    this.capacity = capacity;
    this.maxBytes = maxBytes;
    this.rows = []; // {ts (BigInt), hash (hex), pubsubTopic, contentTopic, offset, length}, by (ts, hash)
    this.hashes = new Set();
    this.liveBytes = 0; // the lines of the rows
    this.end = 0; // the file's length as indexed: live lines and dropped ones
    this.inode = null;
    if (!empty) {
      this.load();
    }
  }

  // Indexes the file from `from` on; true when a line did not parse (cut short by a crash).
  index(fd, from) {
    let broken = false;
    this.end = eachLine(fd, from, (line, offset, length) => {
      if (length <= 1) {
        return;
      }
      try {
        // The line's head (time, hash, topics) only: the stored message after it is read when a
        // query asks for it. JSON escapes every quote inside a string, so the first `,"json":`
        // is the member's own.
        const cut = line.indexOf(JSON_MEMBER);
        if (cut < 0 || line[line.length - 1] !== 0x7d || line[line.length - 2] !== 0x22) {
          throw new Error("not a whole line");
        }
        const r = JSON.parse(line.subarray(0, cut).toString("utf8") + "}");
        this.insert({
          ts: BigInt(r.ts),
          hash: r.hash,
          pubsubTopic: intern(r.pubsubTopic),
          contentTopic: intern(r.contentTopic),
          offset,
          length,
        });
      } catch {
        // A line cut short by a crash is lost, as the last write of a database without a journal.
        broken = true;
      }
    });
    return broken;
  }

  load() {
    let fd;
    try {
      fd = fs.openSync(this.file, "r");
    } catch {
      return;
    }
    let whole = true;
    try {
      this.inode = fs.fstatSync(fd).ino;
      this.index(fd, 0);
      // A last line without its newline (a crash mid-write): the file is written again without
      // it, or the next line would be appended to it.
      whole = fs.fstatSync(fd).size === this.end;
    } finally {
      fs.closeSync(fd);
    }
    this.prune(true, !whole);
  }

  insert(row) {
    if (this.hashes.has(row.hash)) {
      return false;
    }
    this.hashes.add(row.hash);
    this.liveBytes += row.length;
    // Mostly in order already: look for the place from the end.
    let i = this.rows.length;
    while (i > 0 && (this.rows[i - 1].ts > row.ts || (this.rows[i - 1].ts === row.ts && this.rows[i - 1].hash > row.hash))) {
      i--;
    }
    this.rows.splice(i, 0, row);
    return true;
  }

  // Drops from the index what is past retention or beyond capacity or the byte bound, oldest
  // first; the file is written again without the dropped lines once they make up a tenth of the
  // bound, with `rewrite` as soon as there are any, and with `always` in any case.
  prune(rewrite = false, always = false) {
    const oldest = nowNs() - this.retentionNs;
    let drop = 0;
    let bytes = this.liveBytes;
    while (
      drop < this.rows.length &&
      (this.rows[drop].ts < oldest || this.rows.length - drop > this.capacity || bytes > this.maxBytes)
    ) {
      this.hashes.delete(this.rows[drop].hash);
      bytes -= this.rows[drop].length;
      drop++;
    }
    if (drop > 0) {
      this.rows.splice(0, drop);
      this.liveBytes = bytes;
    }
    const dead = this.end - this.liveBytes;
    if (!this.readOnly && (rewrite ? dead > 0 || always : dead > Math.max(1048576, this.maxBytes * DEAD_SHARE))) {
      this.compact();
    }
  }

  // The file written again with the live lines only, a line at a time.
  compact() {
    const temp = `${this.file}.${process.pid}.tmp`;
    const out = fs.openSync(temp, "w");
    let fd = null;
    try {
      fd = this.rows.length > 0 ? fs.openSync(this.file, "r") : null;
      let at = 0;
      for (const r of this.rows) {
        const line = Buffer.alloc(r.length);
        fs.readSync(fd, line, 0, r.length, r.offset);
        fs.writeSync(out, line);
        r.offset = at;
        at += r.length;
      }
      this.end = at;
    } finally {
      if (fd !== null) {
        fs.closeSync(fd);
      }
      fs.closeSync(out);
    }
    fs.renameSync(temp, this.file);
    this.inode = fs.statSync(this.file).ino;
  }

  // A message the node relayed on `pubsubTopic`.
  add(pubsubTopic, m) {
    if (m.ephemeral) {
      return;
    }
    const ts = m.timestamp ?? 0n;
    const skew = ts > nowNs() ? ts - nowNs() : nowNs() - ts;
    if (skew > MAX_CLOCK_SKEW_NS) {
      return;
    }
    const hash = messageHash(pubsubTopic, m);
    if (this.hashes.has(hash)) {
      return;
    }
    const line = JSON.stringify({ ts: ts.toString(), hash, pubsubTopic, contentTopic: m.contentTopic, json: storedJson(m) }) + "\n";
    const length = Buffer.byteLength(line);
    fs.appendFileSync(this.file, line);
    this.insert({
      ts,
      hash,
      pubsubTopic: intern(pubsubTopic),
      contentTopic: intern(m.contentTopic ?? ""),
      offset: this.end,
      length,
    });
    this.end += length;
    this.prune();
  }

  // The stored messages of `rows`, from the file.
  messagesOf(rows) {
    if (rows.length === 0) {
      return [];
    }
    const fd = fs.openSync(this.file, "r");
    try {
      return readMessages(fd, rows);
    } finally {
      fs.closeSync(fd);
    }
  }

  // GET /store/v3/messages: [status, body, content type].
  query(search) {
    const params = new URLSearchParams(search);
    const number = (name) => {
      const text = params.get(name);
      if (text === null || text === "") {
        return { value: null };
      }
      if (!/^-?[0-9]+$/.test(text)) {
        return { error: `failed to parse ${name}: ${text}` };
      }
      return { value: BigInt(text) };
    };
    const start = number("startTime");
    const end = number("endTime");
    const size = number("pageSize");
    for (const n of [start, end, size]) {
      if (n.error) {
        return [400, n.error, "text/plain"];
      }
    }
    const cursor = params.get("cursor");
    if (cursor !== null && !/^(0x)?[0-9a-fA-F]{64}$/.test(cursor)) {
      return [400, `failed to parse cursor: ${cursor}`, "text/plain"];
    }
    this.prune();
    const topics = (params.get("contentTopics") ?? "").split(",").filter((t) => t !== "");
    const pubsubTopic = params.get("pubsubTopic");
    const startNs = start.value !== null && start.value > 0n ? start.value : null;
    const endNs = end.value !== null && end.value > 0n ? end.value : null;
    let pageSize = size.value === null || size.value <= 0n ? DEFAULT_PAGE_SIZE : Number(size.value > 100n ? 100n : size.value);
    pageSize = Math.min(pageSize, MAX_PAGE_SIZE);
    const ascending = params.get("ascending") === null || params.get("ascending") === "true";
    const includeData = params.get("includeData") === "true";
    let rows = this.rows.filter(
      (r) =>
        (topics.length === 0 || topics.includes(r.contentTopic)) &&
        (pubsubTopic === null || pubsubTopic === r.pubsubTopic) &&
        (startNs === null || r.ts >= startNs) &&
        (endNs === null || r.ts <= endNs),
    );
    if (!ascending) {
      rows = rows.reverse();
    }
    let at = 0;
    if (cursor !== null) {
      const hash = cursor.toLowerCase().replace(/^0x/, "");
      const i = rows.findIndex((r) => r.hash === hash);
      if (i < 0) {
        return [400, "cursor not found in the archive", "text/plain"];
      }
      at = i + 1;
    }
    const page = rows.slice(at, at + pageSize);
    const stored = includeData ? this.messagesOf(page) : [];
    const elements = page.map((r, i) => {
      let e = `{"messageHash":"0x${r.hash}"`;
      if (includeData) {
        e += `,"message":${stored[i]}`;
      }
      return e + `,"pubsubTopic":${JSON.stringify(r.pubsubTopic)}}`;
    });
    const requestId = crypto.randomBytes(8).toString("hex");
    let body = `{"requestId":"${requestId}","statusCode":200,"statusDesc":"OK","messages":[${elements.join(",")}]`;
    if (at + pageSize < rows.length && page.length > 0) {
      body += `,"paginationCursor":"0x${page[page.length - 1].hash}"`;
    }
    return [200, body + "}", "application/json"];
  }
}


// Another node's archive, followed in its file (never written): lines appended since the last
// query are indexed as they come, and the file is indexed afresh only when it was written again
// (compacted: another file under its name). Queries read the lines of their page through a
// descriptor of the file that was indexed, which the writer's renaming leaves as it was.
export class StorePeer {
  constructor({ file, retentionSeconds, capacity, maxBytes = DEFAULT_MAX_BYTES }) {
    this.options = { file, retentionSeconds, capacity, maxBytes, readOnly: true };
    this.current = null;
    this.fd = null;
  }

  archive() {
    let stat = null;
    try {
      stat = fs.statSync(this.options.file);
    } catch {
      // Not written yet: an empty archive.
    }
    const current = this.current;
    if (current !== null && stat !== null && stat.ino === current.inode && stat.size >= current.end) {
      if (stat.size > current.end) {
        current.index(this.fd, current.end);
        current.prune();
      }
      return current;
    }
    if (this.fd !== null) {
      fs.closeSync(this.fd);
      this.fd = null;
    }
    const fresh = new Archive({ ...this.options, empty: true });
    if (stat !== null) {
      try {
        this.fd = fs.openSync(this.options.file, "r");
        fresh.inode = fs.fstatSync(this.fd).ino;
        fresh.index(this.fd, 0);
        fresh.prune();
      } catch {
        // Renamed away between the look and the open: indexed at the next query.
      }
    }
    const fd = this.fd;
    fresh.messagesOf = (rows) => (rows.length === 0 || fd === null ? [] : readMessages(fd, rows));
    this.current = fresh;
    return fresh;
  }
}
