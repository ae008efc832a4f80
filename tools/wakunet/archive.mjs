// The message archive of one test-net node, as an nwaku node with --store=true keeps it: every
// message the node relays (not ephemeral ones, not ones stamped more than 20 s from the node's
// clock), kept for a retention time and up to a capacity, in a file that outlives a restart of
// the node, and served by GET /store/v3/messages with nwaku's query parameters and reply shape.

import crypto from "node:crypto";
import fs from "node:fs";

const MAX_CLOCK_SKEW_NS = 20n * 1000000000n;
const DEFAULT_PAGE_SIZE = 20;
const MAX_PAGE_SIZE = 100;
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

export class Archive {
  // file: where the archive is kept (created when missing); retentionSeconds: how long a message
  // is kept; capacity: the most messages kept, the oldest dropped first; readOnly: another
  // node's archive, read as it stands and never written.
  constructor({ file, retentionSeconds, capacity, readOnly = false }) {
    this.file = file;
    this.readOnly = readOnly;
    this.retentionNs = BigInt(retentionSeconds) * 1000000000n;
    this.capacity = capacity;
    this.rows = []; // {ts (BigInt), hash (hex), pubsubTopic, contentTopic, json}, by (ts, hash)
    this.hashes = new Set();
    this.load();
  }

  load() {
    let text = "";
    try {
      text = fs.readFileSync(this.file, "utf8");
    } catch {
      return;
    }
    for (const line of text.split("\n")) {
      if (line === "") {
        continue;
      }
      try {
        const r = JSON.parse(line);
        this.insert({ ts: BigInt(r.ts), hash: r.hash, pubsubTopic: r.pubsubTopic, contentTopic: r.contentTopic, json: r.json });
      } catch {
        // A line cut short by a crash is lost, as the last write of a database without a journal.
      }
    }
    this.prune(true);
  }

  insert(row) {
    if (this.hashes.has(row.hash)) {
      return false;
    }
    this.hashes.add(row.hash);
    // Mostly in order already: look for the place from the end.
    let i = this.rows.length;
    while (i > 0 && (this.rows[i - 1].ts > row.ts || (this.rows[i - 1].ts === row.ts && this.rows[i - 1].hash > row.hash))) {
      i--;
    }
    this.rows.splice(i, 0, row);
    return true;
  }

  // Drops what is past retention or beyond capacity; the file is rewritten when anything went.
  prune(rewrite = false) {
    const oldest = nowNs() - this.retentionNs;
    let drop = 0;
    while (drop < this.rows.length && (this.rows[drop].ts < oldest || this.rows.length - drop > this.capacity)) {
      this.hashes.delete(this.rows[drop].hash);
      drop++;
    }
    if (drop > 0) {
      this.rows.splice(0, drop);
    }
    if ((drop > 0 || rewrite) && !this.readOnly) {
      const lines = this.rows.map((r) => JSON.stringify({ ...r, ts: r.ts.toString() }) + "\n");
      const temp = `${this.file}.${process.pid}.tmp`;
      fs.writeFileSync(temp, lines.join(""));
      fs.renameSync(temp, this.file);
    }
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
    const row = { ts, hash: messageHash(pubsubTopic, m), pubsubTopic, contentTopic: m.contentTopic, json: storedJson(m) };
    if (this.insert(row)) {
      fs.appendFileSync(this.file, JSON.stringify({ ...row, ts: ts.toString() }) + "\n");
      if (this.rows.length > this.capacity * 1.1) {
        this.prune();
      }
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
    const elements = page.map((r) => {
      let e = `{"messageHash":"0x${r.hash}"`;
      if (includeData) {
        e += `,"message":${r.json}`;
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

// Another node's archive, read from its file as the file stands when asked (read again whenever
// it has changed, never written): what that node would answer as the store peer of this one.
export class StorePeer {
  constructor({ file, retentionSeconds, capacity }) {
    this.options = { file, retentionSeconds, capacity, readOnly: true };
    this.size = -1;
    this.current = null;
  }

  archive() {
    let size = 0;
    try {
      size = fs.statSync(this.options.file).size;
    } catch {
      // Not written yet: an empty archive.
    }
    if (size !== this.size) {
      this.size = size;
      this.current = new Archive(this.options);
    }
    return this.current;
  }
}
