// A local test net of real Waku relay nodes (js-waku) on 127.0.0.1, each with a REST front that
// answers like an nwaku node's REST relay interface. See README.md beside this file.
//
// Usage: node wakunet.mjs --nodes N --url-file FILE [--max-lifetime SECONDS]
//                         [--base-port P] [--cluster-id C] [--shards S] [--cache-capacity M]
//
// Each node is a process of its own (node.mjs); the nodes are meshed by the relay protocol
// (gossipsub over websockets). Once every node has all the others as relay peers on every shard,
// FILE gets one REST base URL per line (written whole: a temporary file renamed over it). The
// net ends on SIGINT or SIGTERM, after the lifetime (default 900 s), or when the process that
// started it is gone; its nodes end with it.

import { fork } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { parseArgs } from "node:util";

const here = path.dirname(fileURLToPath(import.meta.url));
const READY_TIMEOUT_MS = 60000;

function fail(text) {
  process.stderr.write(`wakunet: ${text}\n`);
  process.exit(2);
}

let opts;
try {
  ({ values: opts } = parseArgs({
    options: {
      nodes: { type: "string", default: "2" },
      "url-file": { type: "string" },
      "max-lifetime": { type: "string", default: "900" },
      "base-port": { type: "string", default: "0" },
      "cluster-id": { type: "string", default: "1" },
      shards: { type: "string", default: "8" },
      "cache-capacity": { type: "string", default: "50" },
    },
  }));
} catch (e) {
  fail(e.message);
}
const count = Number(opts.nodes);
const lifetime = Number(opts["max-lifetime"]);
const basePort = Number(opts["base-port"]);
if (!opts["url-file"]) {
  fail("--url-file FILE is required");
}
if (!Number.isInteger(count) || count < 1 || count > 16) {
  fail("--nodes takes a number from 1 to 16");
}
if (!(lifetime > 0)) {
  fail("--max-lifetime takes a positive number of seconds");
}
const urlFile = path.resolve(opts["url-file"]);
fs.rmSync(urlFile, { force: true });

const started = Date.now();
const nodes = [];
let stopping = false;
let nextStatusId = 0;
const statusWaiters = new Map();

function shutdown(code) {
  if (stopping) {
    return;
  }
  stopping = true;
  const exits = nodes.map(
    (n) =>
      new Promise((resolve) => {
        if (n.proc.exitCode !== null || n.proc.signalCode !== null) {
          return resolve();
        }
        n.proc.once("exit", resolve);
        if (n.proc.connected) {
          n.proc.send({ type: "stop" });
        } else {
          n.proc.kill("SIGTERM");
        }
      }),
  );
  const deadline = setTimeout(() => {
    nodes.forEach((n) => n.proc.kill("SIGKILL"));
    process.exit(code);
  }, 4000);
  Promise.all(exits).then(() => {
    clearTimeout(deadline);
    process.exit(code);
  });
}

process.on("SIGINT", () => shutdown(0));
process.on("SIGTERM", () => shutdown(0));
process.on("SIGHUP", () => shutdown(0));
setTimeout(() => shutdown(0), lifetime * 1000).unref();
// The starter gone (a test killed outright): this process has been handed to another parent.
const starter = process.ppid;
setInterval(() => {
  if (process.ppid !== starter) {
    shutdown(0);
  }
}, 500);

function status(node) {
  return new Promise((resolve) => {
    const id = nextStatusId++;
    statusWaiters.set(id, resolve);
    node.proc.send({ type: "status", id });
  });
}

// Every node has every other one in its relay mesh of every shard.
async function meshed() {
  const reports = await Promise.all(nodes.map(status));
  const ids = reports.map((r) => r.peerId);
  return reports.every((r) =>
    Object.values(r.mesh).every((peers) => ids.every((id) => id === r.peerId || peers.includes(id))),
  );
}

async function waitMeshed() {
  const deadline = Date.now() + READY_TIMEOUT_MS;
  while (!(await meshed())) {
    if (Date.now() > deadline) {
      process.stderr.write("wakunet: the nodes did not form a full relay mesh in time\n");
      shutdown(1);
      return false;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  return true;
}

// Restarts are handled one after another.
let restarts = Promise.resolve();

function onRestarted(node) {
  restarts = restarts.then(async () => {
    node.proc.send({ type: "dial", addrs: nodes.filter((n) => n !== node).map((n) => n.addr) });
    if (await waitMeshed()) {
      node.proc.send({ type: "restarted" });
    }
  });
}

const allUp = [];
for (let i = 0; i < count; ++i) {
  const proc = fork(
    path.join(here, "node.mjs"),
    [
      "--rest-port", String(basePort > 0 ? basePort + i : 0),
      "--cluster-id", opts["cluster-id"],
      "--shards", opts.shards,
      "--cache-capacity", opts["cache-capacity"],
    ],
    {
      execArgv: ["--import", pathToFileURL(path.join(here, "with-resolvers.mjs")).href],
      // The sdk takes plain ws:// addresses only in its test mode.
      env: { ...process.env, NODE_ENV: "test" },
      stdio: ["ignore", "inherit", "inherit", "ipc"],
    },
  );
  const node = { proc, restPort: 0, addr: "", peerId: "" };
  nodes.push(node);
  allUp.push(
    new Promise((resolve) => {
      proc.on("message", (m) => {
        if (m.type === "up") {
          Object.assign(node, { restPort: m.restPort, addr: m.addr, peerId: m.peerId });
          if (m.restarted) {
            onRestarted(node);
          } else {
            resolve();
          }
        } else if (m.type === "status") {
          statusWaiters.get(m.id)?.(m);
          statusWaiters.delete(m.id);
        }
      });
    }),
  );
  proc.on("exit", (code, signal) => {
    if (!stopping) {
      process.stderr.write(`wakunet: node ${i} ended (${signal ?? code}); stopping the net\n`);
      shutdown(1);
    }
  });
}

const upTimer = setTimeout(() => {
  process.stderr.write("wakunet: the nodes did not start in time\n");
  shutdown(1);
}, READY_TIMEOUT_MS);
await Promise.all(allUp);
clearTimeout(upTimer);
// Each node dials those started before it: a full mesh.
nodes.forEach((n, i) => n.proc.send({ type: "dial", addrs: nodes.slice(0, i).map((m) => m.addr) }));
if (await waitMeshed()) {
  const tmp = `${urlFile}.tmp-${process.pid}`;
  fs.writeFileSync(tmp, nodes.map((n) => `http://127.0.0.1:${n.restPort}\n`).join(""));
  fs.renameSync(tmp, urlFile);
  process.stderr.write(`wakunet: ${count} node(s) meshed in ${Date.now() - started} ms\n`);
}
