// The test net's archive (tools/wakunet/archive.mjs) on its own: the byte bound drops the oldest
// first and the file is written again without them; what a query returns is read from the file
// at the places the index keeps, also after the file was written again, after a restart and
// through another node that follows the file (--store-node).
// Usage: node --test tests/net/archive_test.mjs   (from the source directory)

import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import { Archive, StorePeer } from "../../tools/wakunet/archive.mjs";

const TOPIC = "/orvane/1/archive-test/proto";
const SHARD = "/waku/2/rs/1/6";
const start = BigInt(Date.now()) * 1000000n;

function scratch() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "archive-test-"));
  return { file: path.join(dir, "node-0.archive"), done: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

// Message i: `size` bytes that name i, stamped i microseconds after the start.
function message(i, size) {
  const payload = Buffer.alloc(size, i % 251);
  payload.write(`message ${i};`);
  return { payload, contentTopic: TOPIC, version: 0, timestamp: start + BigInt(i) * 1000n, ephemeral: false };
}

// Every message the archive answers for TOPIC, oldest first, page after page: their numbers.
function numbers(archive) {
  const found = [];
  let cursor = null;
  for (let pages = 0; pages < 1000; pages++) {
    const [status, body] = archive.query(
      `?contentTopics=${encodeURIComponent(TOPIC)}&includeData=true&pageSize=7` + (cursor ? `&cursor=${cursor}` : ""),
    );
    assert.equal(status, 200, body);
    const reply = JSON.parse(body);
    for (const m of reply.messages) {
      const text = Buffer.from(m.message.payload, "base64").toString("latin1");
      found.push(Number(/^message (\d+);/.exec(text)[1]));
    }
    cursor = reply.paginationCursor;
    if (!cursor) {
      return found;
    }
  }
  throw new Error("the archive kept paging");
}

const range = (from, to) => Array.from({ length: to - from }, (_, i) => from + i);

test("the byte bound keeps the newest messages and the file stays near it", () => {
  const { file, done } = scratch();
  try {
    // 100 KB messages under 2 MiB: about 14 fit (each line holds its payload in base64, in JSON
    // in JSON); 80 of them leave more than 1 MiB of dropped lines, so the file is written again.
    const maxBytes = 2 * 1024 * 1024;
    const archive = new Archive({ file, retentionSeconds: 3600, capacity: 1000, maxBytes });
    for (let i = 0; i < 80; i++) {
      archive.add(SHARD, message(i, 100000));
    }
    const kept = numbers(archive);
    assert.ok(kept.length >= 10 && kept.length < 20, `kept ${kept.length}`);
    assert.deepEqual(kept, range(80 - kept.length, 80));
    const size = fs.statSync(file).size;
    assert.ok(size <= maxBytes + 1024 * 1024 + 300000, `the file holds ${size} bytes`);
    // Written again at least once: far less than all 80 lines.
    assert.ok(size < 40 * 135000, `the file holds ${size} bytes`);

    // A restart reads the same archive from the file.
    assert.deepEqual(numbers(new Archive({ file, retentionSeconds: 3600, capacity: 1000, maxBytes })), kept);
  } finally {
    done();
  }
});

test("the message count and the byte bound both hold, whichever is reached first", () => {
  const cases = [
    { capacity: 5, maxBytes: 1024 * 1024, size: 1000, kept: 5 },
    { capacity: 1000, maxBytes: 30000, size: 1000, kept: null }, // by bytes: fewer than 30
  ];
  for (const c of cases) {
    const { file, done } = scratch();
    try {
      const archive = new Archive({ file, retentionSeconds: 3600, capacity: c.capacity, maxBytes: c.maxBytes });
      for (let i = 0; i < 30; i++) {
        archive.add(SHARD, message(i, c.size));
      }
      const kept = numbers(archive);
      if (c.kept !== null) {
        assert.equal(kept.length, c.kept);
      } else {
        assert.ok(kept.length > 0 && kept.length < 30, `kept ${kept.length}`);
      }
      assert.deepEqual(kept, range(30 - kept.length, 30));
    } finally {
      done();
    }
  }
});

test("a store node follows the file: appended lines, a file written again, a line cut short", () => {
  const { file, done } = scratch();
  try {
    const maxBytes = 2 * 1024 * 1024;
    const writer = new Archive({ file, retentionSeconds: 3600, capacity: 1000, maxBytes });
    const reader = new StorePeer({ file, retentionSeconds: 3600, capacity: 1000, maxBytes });
    assert.deepEqual(numbers(reader.archive()), []);
    for (let i = 0; i < 5; i++) {
      writer.add(SHARD, message(i, 100000));
    }
    assert.deepEqual(numbers(reader.archive()), range(0, 5));
    // Inode numbers of the files seen under the name: a new one is a file written again (an
    // old number may come back once nothing holds that file open).
    const files = new Set([fs.statSync(file).ino]);
    for (let i = 5; i < 80; i++) {
      writer.add(SHARD, message(i, 100000));
      files.add(fs.statSync(file).ino);
      if (i % 10 === 0) {
        assert.deepEqual(numbers(reader.archive()), numbers(writer), `after message ${i}`);
      }
    }
    assert.ok(files.size > 1, "the file was never written again");
    assert.deepEqual(numbers(reader.archive()), numbers(writer));

    // The writer ends mid-write (a crash): a line without its end. The reader does not take it;
    // the writer started again writes the file without it, and goes on.
    fs.appendFileSync(file, '{"ts":"1","hash":"00","pubsubTopic":"x","contentTopic":"' + TOPIC + '","json":"{\\"pay');
    const kept = numbers(writer);
    assert.deepEqual(numbers(reader.archive()), kept);
    const again = new Archive({ file, retentionSeconds: 3600, capacity: 1000, maxBytes });
    assert.deepEqual(numbers(again), kept);
    again.add(SHARD, message(80, 1000));
    assert.deepEqual(numbers(again), [...kept, 80]);
    assert.deepEqual(numbers(reader.archive()), [...kept, 80]);
    assert.deepEqual(numbers(new Archive({ file, retentionSeconds: 3600, capacity: 1000, maxBytes })), [...kept, 80]);
  } finally {
    done();
  }
});
