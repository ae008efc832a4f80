// A local test net of real Waku relay nodes (js-waku), on 127.0.0.1 unless told otherwise, each
// with a REST front that answers like an nwaku node's REST relay interface. See README.md beside
// this file.
//
// Usage: node wakunet.mjs --nodes N --url-file FILE [--max-lifetime SECONDS]
//                         [--base-port P] [--cluster-id C] [--shards S] [--cache-capacity M]
//                         [--min-mesh-peers K] [--ready-timeout SECONDS] [--init-seconds S]
//                         [--unknown-route-status 400|404] [--noise RATE] [--log-evictions]
//                         [--dialect nwaku|go-waku] [--listen-address IP] [--rest-address IP]
//                         [--peer MULTIADDR]... [--multiaddr-file FILE] [--key-file FILE]
//                         [--no-store] [--store-retention SECONDS] [--store-max-bytes BYTES]
//                         [--store-dir DIR]
//                         [--store-node I]
//
// Each node is a process of its own (node.mjs); the nodes are meshed by the relay protocol
// (gossipsub over websockets). Once every node has K relay mesh peers on every shard (all the
// others, up to 4, by default), each shard's mesh joins all nodes, and every node is past its
// initialising phase, FILE gets one REST base URL per line (written whole: a temporary file
// renamed over it). The net ends on SIGINT or SIGTERM, after the lifetime (default 900 s; 0 for
// none), or when the process that started it is gone; its nodes end with it.

import { fork } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { parseArgs } from "node:util";

const here = path.dirname(fileURLToPath(import.meta.url));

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
      "min-mesh-peers": { type: "string" },
      "ready-timeout": { type: "string", default: "120" },
      "init-seconds": { type: "string", default: "2" },
      "unknown-route-status": { type: "string", default: "400" },
      noise: { type: "string", default: "0" },
      "log-evictions": { type: "boolean", default: false },
      dialect: { type: "string", default: "nwaku" },
      "listen-address": { type: "string", default: "127.0.0.1" },
      "rest-address": { type: "string", default: "127.0.0.1" },
      peer: { type: "string", multiple: true, default: [] },
      "multiaddr-file": { type: "string" },
      "key-file": { type: "string" },
      // Each node's archive (archive.mjs), kept in DIR (default: a directory of the net's own,
      // removed when it ends) so that it outlives a node's restart.
      store: { type: "boolean", default: true },
      "no-store": { type: "boolean", default: false },
      "store-retention": { type: "string", default: "172800" },
      // Bytes of each archive's file, beside its count of messages; the oldest dropped first.
      "store-max-bytes": { type: "string", default: String(256 * 1024 * 1024) },
      "store-dir": { type: "string" },
      // Node I is the net's store node: every other node answers GET /store/v3/messages from
      // node I's archive, as an nwaku node without --store=true asks the store peer that its
      // --storenode names.
      "store-node": { type: "string" },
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
if (!(lifetime >= 0)) {
  fail("--max-lifetime takes a number of seconds, or 0 for no limit");
}
// Node i relays on basePort + RELAY_OFFSET + i: above every REST port of the largest net.
const RELAY_OFFSET = 100;
if (!Number.isInteger(basePort) || basePort < 0 || (basePort > 0 && basePort + RELAY_OFFSET + count - 1 > 65535)) {
  fail(`--base-port takes 0, or a port of which ${RELAY_OFFSET + count - 1} more above it are ports too`);
}
// gossipsub keeps about 6 peers in a mesh (at least 4 once it has them): a rule of "every
// other node" cannot hold beyond 7 nodes, one of 4 holds at any size.
const minMeshPeers = Number(opts["min-mesh-peers"] ?? Math.min(count - 1, 4));
if (!Number.isInteger(minMeshPeers) || minMeshPeers < 0 || minMeshPeers > count - 1) {
  fail("--min-mesh-peers takes a number from 0 to the number of nodes less one");
}
const READY_TIMEOUT_MS = Number(opts["ready-timeout"]) * 1000;
if (!(READY_TIMEOUT_MS > 0)) {
  fail("--ready-timeout takes a positive number of seconds");
}
if (!["nwaku", "go-waku"].includes(opts.dialect)) {
  fail("--dialect takes nwaku or go-waku");
}
if (!["400", "404"].includes(opts["unknown-route-status"])) {
  fail("--unknown-route-status takes 400 or 404");
}
for (const option of ["listen-address", "rest-address"]) {
  if (net.isIP(opts[option]) === 0) {
    fail(`--${option} takes an IPv4 or IPv6 address`);
  }
}
// A foreign node is known by its peer id: readiness looks for it in each node's mesh.
const peers = opts.peer.map((addr) => {
  const id = /\/p2p\/([^/]+)$/.exec(addr)?.[1];
  if (!addr.startsWith("/") || !id) {
    fail(`--peer takes a multiaddr that ends in /p2p/PEER_ID, not '${addr}'`);
  }
  return { addr, id };
});
const urlFile = path.resolve(opts["url-file"]);
const multiaddrFile = opts["multiaddr-file"] ? path.resolve(opts["multiaddr-file"]) : null;
const keyFile = opts["key-file"] ? path.resolve(opts["key-file"]) : null;
// What the net wrote goes when it ends: a file left behind would name ports nobody serves.
const ownFiles = [urlFile, multiaddrFile].filter((f) => f !== null);
ownFiles.forEach((f) => fs.rmSync(f, { force: true }));
const restHost = net.isIPv6(opts["rest-address"]) ? `[${opts["rest-address"]}]` : opts["rest-address"];

// A file written whole: a reader sees the old one, or none, or the new one.
function writeWhole(file, text) {
  const tmp = `${file}.tmp-${process.pid}`;
  fs.writeFileSync(tmp, text);
  fs.renameSync(tmp, file);
}

const started = Date.now();
const nodes = [];
let stopping = false;
let nextStatusId = 0;
const statusWaiters = new Map();

const storing = opts.store && !opts["no-store"];
if (!(Number(opts["store-retention"]) > 0)) {
  fail("--store-retention takes a positive number of seconds");
}
if (!(Number.isInteger(Number(opts["store-max-bytes"])) && Number(opts["store-max-bytes"]) > 0)) {
  fail("--store-max-bytes takes a positive number of bytes");
}
const ownStoreDir = storing && !opts["store-dir"];
const storeDir = !storing
  ? ""
  : opts["store-dir"] ?? fs.mkdtempSync(path.join(os.tmpdir(), "wakunet-store-"));
if (storing) {
  fs.mkdirSync(storeDir, { recursive: true });
}
const storeNode = opts["store-node"] === undefined ? null : Number(opts["store-node"]);
if (storeNode !== null && !(storing && Number.isInteger(storeNode) && storeNode >= 0 && storeNode < count)) {
  fail("--store-node takes a node's index (from 0 to the number of nodes less one), with --store");
}

function shutdown(code, reason) {
  if (stopping) {
    return;
  }
  stopping = true;
  if (reason) {
    process.stderr.write(`wakunet: ${reason}; the net ends\n`);
  }
  ownFiles.forEach((f) => fs.rmSync(f, { force: true }));
  process.on("exit", () => {
    if (ownStoreDir) {
      fs.rmSync(storeDir, { recursive: true, force: true });
    }
  });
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

for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) {
  process.on(signal, () => shutdown(0, `${signal} received`));
}
if (lifetime > 0) {
  setTimeout(() => shutdown(0, `lifetime of ${lifetime} s reached`), lifetime * 1000).unref();
}
// The starter gone (a test killed outright): this process has been handed to another parent.
const starter = process.ppid;
setInterval(() => {
  if (process.ppid !== starter) {
    shutdown(0, "the process that started it is gone");
  }
}, 500);

// A node's mesh report, or null when it is gone (being restarted), not up yet, or does not
// answer.
function status(node) {
  if (!node.proc.connected || node.replaced || !node.up) {
    return Promise.resolve(null);
  }
  return new Promise((resolve) => {
    const id = nextStatusId++;
    const timer = setTimeout(() => {
      statusWaiters.delete(id);
      resolve(null);
    }, 5000);
    statusWaiters.set(id, (m) => {
      clearTimeout(timer);
      resolve(m);
    });
    node.proc.send({ type: "status", id });
  });
}

function send(node, message) {
  if (node.proc.connected && !node.replaced && node.up) {
    node.proc.send(message);
  }
}

// Every node has at least minMeshPeers of the net's nodes in its relay mesh of every shard, and
// on every shard the meshes join all nodes into one (a message reaches every node); with --peer,
// every node also has one of those foreign nodes in its mesh of every shard; with
// `initialised`, every node is also past its initialising phase.
let lastShortfall = "no mesh report yet";
let lastState = "";

async function meshed(initialised) {
  const reports = await Promise.all(nodes.map(status));
  reports.forEach((r, i) => {
    if (r) {
      nodes[i].connected = r.connected;
      peerReached(r);
    }
  });
  if (reports.includes(null)) {
    lastShortfall = `node ${reports.indexOf(null)} did not report`;
    return false;
  }
  // Per node: connections, and the smallest mesh over its shards.
  lastState = reports
    .map((r, i) => `${i}:${r.connections}/${Math.min(...Object.values(r.mesh).map((p) => p.length))}`)
    .join(" ");
  if (initialised && !reports.every((r) => r.initialised)) {
    lastShortfall = `node ${reports.findIndex((r) => !r.initialised)} is initialising`;
    return false;
  }
  const ids = reports.map((r) => r.peerId);
  const foreign = peers.map((p) => p.id);
  const shards = Object.keys(reports[0].mesh);
  return shards.every((shard) => {
    if (foreign.length > 0) {
      const alone = reports.findIndex((r) => !r.mesh[shard].some((id) => foreign.includes(id)));
      if (alone >= 0) {
        lastShortfall = `node ${alone} has none of the --peer nodes in its mesh of ${shard}`;
        return false;
      }
    }
    const peersOf = reports.map((r) => r.mesh[shard].filter((id) => ids.includes(id)));
    const short = peersOf.findIndex((peers) => peers.length < minMeshPeers);
    if (short >= 0) {
      lastShortfall = `node ${short} has ${peersOf[short].length} mesh peer(s) on ${shard}`;
      return false;
    }
    // Mesh links are kept on both sides, but a report is a moment: either side will do.
    const links = new Map(ids.map((id) => [id, new Set()]));
    peersOf.forEach((peers, i) => {
      for (const id of peers) {
        links.get(ids[i]).add(id);
        links.get(id).add(ids[i]);
      }
    });
    const reached = new Set([ids[0]]);
    const queue = [ids[0]];
    while (queue.length > 0) {
      for (const id of links.get(queue.pop())) {
        if (!reached.has(id)) {
          reached.add(id);
          queue.push(id);
        }
      }
    }
    if (reached.size !== ids.length) {
      lastShortfall = `the mesh of ${shard} joins ${reached.size} of ${ids.length} nodes`;
      return false;
    }
    return true;
  });
}

// Each node dials the DIAL_BACK nodes before it, at their current addresses: every pair is
// connected from one side only (two connections between a pair, one from each side, can leave
// gossipsub writing to the one that gets closed). A dial of a peer already connected is a no-op.
// Up to 7 nodes every pair is connected; beyond, each node has 6 to 12 neighbours, which is what
// a gossipsub mesh uses (D = 6), and a start-up that dials every pair of 16 nodes at once ties
// one host in knots.
const DIAL_BACK = 6;
// The foreign nodes of --peer are dialled by every node.
function dialDown() {
  const foreign = peers.map((p) => p.addr);
  nodes.forEach((n, i) =>
    send(n, {
      type: "dial",
      addrs: [...nodes.slice(Math.max(0, i - DIAL_BACK), i).map((m) => m.addr), ...foreign],
    }),
  );
}

// Each --peer's reachability, so that a multiaddr that no longer leads anywhere (the other net
// started again on another port, or with another key) is said at its first failed dial, not
// only when the readiness wait runs out; and said once, until a node reaches it again.
const unreachable = new Map(); // addr -> the failure said
function dialFailed(addr, why) {
  const peer = peers.find((p) => p.addr === addr);
  if (!peer || stopping || unreachable.has(addr) || nodes.some((n) => n.connected?.includes(peer.id))) {
    return;
  }
  unreachable.set(addr, why);
  process.stderr.write(
    `wakunet: cannot dial --peer ${addr}: ${why}; if that net was started again, its relay port or ` +
      "peer id may have changed (both stay the same with --base-port and --key-file there); still trying\n",
  );
}
// Reached again once a node has the peer in its relay mesh of every shard, not merely a
// connection: only then does a message published here reach it.
function peerReached(report) {
  for (const { addr, id } of peers) {
    if (unreachable.has(addr) && Object.values(report.mesh).every((ids) => ids.includes(id))) {
      unreachable.delete(addr);
      process.stderr.write(`wakunet: reached --peer ${addr} again; the relay mesh is whole\n`);
    }
  }
}

// Waits until meshed or `deadline` (a Date.now() time); false, the net ending, after it.
async function waitMeshed(initialised, deadline) {
  dialDown();
  let redial = Date.now() + 1000;
  while (!(await meshed(initialised))) {
    if (Date.now() > deadline) {
      process.stderr.write(
        `wakunet: the nodes did not form a relay mesh (${minMeshPeers} peers each) in time: ${lastShortfall}` +
          ` (node:connections/smallest mesh ${lastState})\n`,
      );
      shutdown(1);
      return false;
    }
    if (stopping) {
      return false;
    }
    // A node that came back (or was restarting when it was dialled) is connected again.
    if (Date.now() > redial) {
      dialDown();
      redial = Date.now() + 1000;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  return true;
}

const restartReply =
  "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK";

// Starts node i as a process of its own, its REST front on `restPort` and its relay on
// `relayPort` (0: any free port); resolves once it listens.
function startNode(i, restPort, relayPort) {
  const proc = fork(
    path.join(here, "node.mjs"),
    [
      "--rest-port", String(restPort),
      "--relay-port", String(relayPort),
      "--cluster-id", opts["cluster-id"],
      "--shards", opts.shards,
      "--cache-capacity", opts["cache-capacity"],
      "--init-seconds", opts["init-seconds"],
      "--unknown-route-status", opts["unknown-route-status"],
      "--dialect", opts.dialect,
      "--node-index", String(i),
      "--listen-address", opts["listen-address"],
      "--rest-address", opts["rest-address"],
      // One key per node: the file itself for the first, FILE.i for the others.
      ...(keyFile ? ["--key-file", i === 0 ? keyFile : `${keyFile}.${i}`] : []),
      "--store-file", storing ? path.join(storeDir, `node-${i}.archive`) : "",
      "--store-retention", opts["store-retention"],
      "--store-max-bytes", opts["store-max-bytes"],
      "--store-node-file",
      storeNode === null || storeNode === i ? "" : path.join(storeDir, `node-${storeNode}.archive`),
      // One node publishes the foreign traffic; every node relays and caches it.
      "--noise", i === 0 ? opts.noise : "0",
      ...(opts["log-evictions"] ? ["--log-evictions"] : []),
    ],
    {
      execArgv: ["--import", pathToFileURL(path.join(here, "with-resolvers.mjs")).href],
      // The sdk takes plain ws:// addresses only in its test mode.
      env: { ...process.env, NODE_ENV: "test" },
      stdio: ["ignore", "inherit", "inherit", "ipc"],
    },
  );
  const node = { proc, restPort, relayPort, addr: "", peerId: "", up: false, exited: false, replaced: false, connected: [] };
  nodes[i] = node;
  // A message to a node that has just ended; its "exit" below stops the net.
  proc.on("error", (e) => process.stderr.write(`wakunet: node ${i}: ${e.message}\n`));
  proc.on("exit", (code, signal) => {
    node.exited = true;
    if (!stopping && !node.replaced) {
      process.stderr.write(`wakunet: node ${i} ended (${signal ?? code}); stopping the net\n`);
      shutdown(1);
    }
  });
  return new Promise((resolve) => {
    proc.on("message", (m, handle) => {
      if (m.type === "up") {
        Object.assign(node, { restPort: m.restPort, addr: m.addr, peerId: m.peerId, up: true });
        resolve(node);
      } else if (m.type === "unusable") {
        // Said once, by the first node that meets it, in one line; the others end with the net.
        node.replaced = true;
        const offset = m.what === "REST" ? "" : ` + ${RELAY_OFFSET}`;
        const text =
          m.code === "EADDRINUSE" && m.port > 0
            ? `port ${m.port} (--base-port ${basePort}${offset} + node ${i}) is in use; give another --base-port`
            : `node ${i}: ${m.text}`;
        shutdown(2, text);
      } else if (m.type === "dial-failed") {
        dialFailed(m.addr, m.why);
      } else if (m.type === "status") {
        statusWaiters.get(m.id)?.(m);
        statusWaiters.delete(m.id);
      } else if (m.type === "restart") {
        node.replaced = true;
        void restartNode(i, node, handle);
      }
    });
  });
}

function within(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(what)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

// The node asked to be restarted and is ending; a new process takes its REST port, and the
// admin request (its connection handed over with the message) is answered once the net is
// whole again. Several restarts at once each wait for all of them.
async function restartNode(i, old, socket) {
  try {
    if (!old.exited) {
      await within(new Promise((r) => old.proc.once("exit", r)), 10000, "node did not stop");
    }
    await within(startNode(i, old.restPort, old.relayPort), READY_TIMEOUT_MS, "node did not start again");
  } catch (e) {
    process.stderr.write(`wakunet: restart of node ${i}: ${e.message}\n`);
    socket?.destroy();
    shutdown(1);
    return;
  }
  // Answered once meshed, while the node may still be initialising, as nwaku is.
  if (await waitMeshed(false, Date.now() + READY_TIMEOUT_MS)) {
    writeMultiaddrs();
    socket?.end(restartReply);
  }
}

// Each node's dialable address, once all listen (and again after a restart): a net on another
// host can then --peer it before this one is ready, which may wait for that very peer.
function writeMultiaddrs() {
  if (multiaddrFile && !stopping) {
    writeWhole(multiaddrFile, nodes.map((n) => `${n.addr}\n`).join(""));
  }
}

// One deadline for the whole start: the nodes' start and their meshing together.
const readyBy = started + READY_TIMEOUT_MS;
const upTimer = setTimeout(() => {
  process.stderr.write("wakunet: the nodes did not start in time\n");
  shutdown(1);
}, READY_TIMEOUT_MS);
await Promise.all(
  Array.from({ length: count }, (_, i) =>
    basePort > 0 ? startNode(i, basePort + i, basePort + RELAY_OFFSET + i) : startNode(i, 0, 0),
  ),
);
clearTimeout(upTimer);
writeMultiaddrs();
if (await waitMeshed(true, readyBy)) {
  writeWhole(urlFile, nodes.map((n) => `http://${restHost}:${n.restPort}\n`).join(""));
  process.stderr.write(`wakunet: ${count} node(s) meshed in ${Date.now() - started} ms\n`);
  keepPeers();
}

// Once ready, a --peer whose connection went (the other net stopped, or was started again) is
// dialled again every second, and so is a node of this net that lost one, so that the other
// net's restart at the same multiaddr joins the two again without a restart of this one.
function keepPeers() {
  setInterval(async () => {
    if (stopping || nodes.some((n) => n.replaced)) {
      return;
    }
    await meshed(false);
    dialDown();
  }, 1000);
}
