#!/usr/bin/env bash
# The test net's archive (tools/wakunet/archive.mjs) under large messages, in two processes as
# the net runs it: a node that archives COUNT messages (default 5,000) of SIZE bytes (default
# 100 KB) as it relays them, and another node that answers store queries from that node's file
# (--store-node) while it grows. Reports the archive file's size, each process's peak resident
# set (VmHWM), and the reader's time per query. MAX_BYTES, when set, is the writer's
# --store-max-bytes.
# Usage: bench/wakunet_archive_bench.sh   (COUNT, SIZE, MAX_BYTES, QUERIES change the figures)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-wakunet.sh >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
archive=$(pwd)/tools/wakunet/archive.mjs

cat >"$work/writer.mjs" <<JS
import fs from "node:fs";
import { Archive } from "${archive}";
const [file, count, size, maxBytes] = process.argv.slice(2);
const options = { file, retentionSeconds: 172800, capacity: 100000 };
if (maxBytes) options.maxBytes = Number(maxBytes);
const archive = new Archive(options);
const topic = "/orvane/1/bench/proto";
for (let i = 0; i < Number(count); i++) {
  const payload = Buffer.alloc(Number(size), i % 251);
  payload.writeUInt32BE(i, 0);
  archive.add("/waku/2/rs/1/6", { payload, contentTopic: topic, version: 0,
    timestamp: BigInt(Date.now()) * 1000000n + BigInt(i), ephemeral: false });
}
const hwm = /VmHWM:\s+(\d+)/.exec(fs.readFileSync("/proc/self/status", "utf8"))[1];
console.log(\`writer: \${count} messages of \${size} bytes: file \${(fs.statSync(file).size / 1048576).toFixed(1)} MiB, peak RSS \${(hwm / 1024).toFixed(0)} MiB\`);
JS

cat >"$work/reader.mjs" <<JS
import fs from "node:fs";
import { Archive, StorePeer } from "${archive}";
const [file, queries] = process.argv.slice(2);
const peer = new StorePeer({ file, retentionSeconds: 172800, capacity: 100000 });
const topic = encodeURIComponent("/orvane/1/bench/proto");
const times = [];
for (let q = 0; q < Number(queries); q++) {
  // The file changed since the last query, as it does while the store node relays.
  fs.appendFileSync(file, "\\n");
  const started = process.hrtime.bigint();
  const [status, body] = peer.archive().query(\`?contentTopics=\${topic}&includeData=true&pageSize=100&ascending=false\`);
  times.push(Number(process.hrtime.bigint() - started) / 1e6);
  if (status !== 200 || !body.includes("messageHash")) throw new Error(\`query \${q}: \${status}\`);
}
const later = times.slice(1);
const mean = later.length ? later.reduce((a, b) => a + b, 0) / later.length : 0;
const hwm = /VmHWM:\s+(\d+)/.exec(fs.readFileSync("/proc/self/status", "utf8"))[1];
console.log(\`store-node reader: \${times.length} queries of 100 messages: the first \${times[0].toFixed(0)} ms, the later ones \${mean.toFixed(0)} ms each; peak RSS \${(hwm / 1024).toFixed(0)} MiB\`);
JS

node "$work/writer.mjs" "$work/node-0.archive" "${COUNT:-5000}" "${SIZE:-100000}" "${MAX_BYTES:-}"
node "$work/reader.mjs" "$work/node-0.archive" "${QUERIES:-5}"
