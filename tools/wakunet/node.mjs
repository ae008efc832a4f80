// One relay node of the test net: a js-waku relay node (gossipsub over websockets, on 127.0.0.1
// unless told otherwise) with a REST front that answers the relay requests the way an nwaku node
// does. Started by wakunet.mjs as a child process with an IPC channel; it never runs on its own.
//
// The parent drives it over IPC:
//   parent -> node  {type: "dial", addrs}      dial these peers (multiaddr text)
//                   {type: "status", id}       report relay mesh peers per shard
//                   {type: "stop"}             stop and exit
//   node -> parent  {type: "up", restPort, addr, peerId}   listening
//                   {type: "dial-failed", addr, why}       a dial of `addr` failed
//                   {type: "unusable", text, port}         cannot listen (port in use, an
//                                                          address not on this host); exits 2
//                   {type: "status", id, peerId, mesh, initialised}
//                                                          mesh: {pubsubTopic: [peerId, ...]}
//                   {type: "restart"} + the admin request's socket: restart me; the node ends
//
// Messages travel between nodes only over the relay protocol; the IPC channel carries control.

import { setMaxListeners } from "node:events";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";

import { createEd25519PeerId, createFromProtobuf, exportToProtobuf } from "@libp2p/peer-id-factory";
import { webSockets } from "@libp2p/websockets";
import { all as anyWebSocketAddress } from "@libp2p/websockets/filters";
import { proto_message as proto } from "@waku/proto";
import { wakuGossipSub } from "@waku/relay";
import { defaultLibp2p, WakuNode } from "@waku/sdk";
import { contentTopicToShardIndex } from "@waku/utils";

import { parseArgs } from "node:util";

import { Archive, DEFAULT_MAX_BYTES, NO_ARCHIVE, StorePeer } from "./archive.mjs";

// A node of a larger net (16) hangs more listeners on libp2p's shared signals and emitters than
// Node's default of 10, and its start printed pairs of MaxListenersExceededWarning. A bound
// well above that still shows a real leak.
setMaxListeners(1000);

const { values: opts } = parseArgs({
  options: {
    "rest-port": { type: "string", default: "0" },
    // The relay's websocket port; 0: one of the system's choosing, new at every start.
    "relay-port": { type: "string", default: "0" },
    "cluster-id": { type: "string", default: "1" },
    shards: { type: "string", default: "8" },
    "cache-capacity": { type: "string", default: "50" },
    // Seconds after start (and restart) during which /relay/* answers as nwaku does while it
    // initialises.
    "init-seconds": { type: "string", default: "2" },
    // nwaku's answer to a route or method it does not know; "404" gives an empty 404 instead.
    "unknown-route-status": { type: "string", default: "400" },
    // Foreign messages a second published on the shard of the program's topics.
    noise: { type: "string", default: "0" },
    "log-evictions": { type: "boolean", default: false },
    dialect: { type: "string", default: "nwaku" },
    "node-index": { type: "string", default: "0" },
    // The relay's websocket listener and the REST front: these addresses only.
    "listen-address": { type: "string", default: "127.0.0.1" },
    "rest-address": { type: "string", default: "127.0.0.1" },
    // The node's private key (libp2p protobuf, hex), made on first use: the same peer id each run.
    "key-file": { type: "string" },
    // The archive (GET /store/v3/messages): its file, empty for a node that keeps none.
    "store-file": { type: "string", default: "" },
    "store-retention": { type: "string", default: "172800" },
    "store-capacity": { type: "string", default: "100000" },
    "store-max-bytes": { type: "string", default: String(DEFAULT_MAX_BYTES) },
    // Another node's archive file: the store peer this node asks instead of its own archive.
    "store-node-file": { type: "string", default: "" },
  },
});
const archive =
  opts["store-file"] === ""
    ? null
    : new Archive({
        file: opts["store-file"],
        retentionSeconds: Number(opts["store-retention"]),
        capacity: Number(opts["store-capacity"]),
        maxBytes: Number(opts["store-max-bytes"]),
      });
// The store peer's archive (another node's file), or null when this node asks its own.
const storeNode =
  opts["store-node-file"] === "" || archive === null
    ? null
    : new StorePeer({
        file: opts["store-node-file"],
        retentionSeconds: Number(opts["store-retention"]),
        capacity: Number(opts["store-capacity"]),
        maxBytes: Number(opts["store-max-bytes"]),
      });
const CLUSTER_ID = Number(opts["cluster-id"]);
const SHARD_COUNT = Number(opts.shards);
const CACHE_CAPACITY = Number(opts["cache-capacity"]);
// The initialising phase counts from the start of the process, as a real node's start-up work.
const INIT_ENDS = Date.now() + Number(opts["init-seconds"]) * 1000;
const UNKNOWN_ROUTE_STATUS = Number(opts["unknown-route-status"]);
const NOISE_RATE = Number(opts.noise);
const LOG_EVICTIONS = opts["log-evictions"];
const GO_WAKU = opts.dialect === "go-waku";
const NODE_INDEX = opts["node-index"];
const NOISE_TOPIC = "/orvane/1/noise/proto"; // the shard of every room's topics
const INITIALISING = "/relay endpoints are not available while initializing.";
const UNKNOWN_ROUTE = "Bad request initiated. Invalid path or method used.";
const LISTEN_ADDRESS = opts["listen-address"];
const RELAY_PORT = Number(opts["relay-port"]);
const REST_ADDRESS = opts["rest-address"];
const KEY_FILE = opts["key-file"];
const PUBSUB_TOPICS = Array.from({ length: SHARD_COUNT }, (_, i) => `/waku/2/rs/${CLUSTER_ID}/${i}`);

const MAX_MESSAGE_SIZE = 153600; // protobuf-encoded message, as nwaku's default --max-msg-size
const MAX_BODY = 16 * 1024 * 1024; // nwaku's limit on one request's body
// Bodies being read at once, over all requests: beyond it a request is refused, not buffered.
const MAX_BODIES_IN_FLIGHT = 4 * MAX_BODY;
// Content topics one node knows (subscribed, or learned from relayed messages). nwaku keeps no
// such bound; without one, a few large subscription requests take hundreds of megabytes.
const MAX_TOPICS = 10000;
const TOO_MANY_TOPICS = `Subscribe failed: a node takes at most ${MAX_TOPICS} content topics`;
const PUBLISH_TIMEOUT_MS = 5000;
const MESSAGES_PATH = "/relay/v1/auto/messages";
const SUBSCRIPTIONS_PATH = "/relay/v1/auto/subscriptions";
const RESTART_PATH = "/admin/v1/restart";

// Wall-clock nanoseconds, finer than Date.now() so that two messages of one millisecond still
// order by time (the cache evicts the oldest timestamp).
const clockBase = BigInt(Date.now()) * 1000000n - process.hrtime.bigint();
const nowNs = () => clockBase + process.hrtime.bigint();

// nwaku's content-topic parser and its error texts: "/app/version/name/encoding", or with a
// numeric generation (only 0) in front.
function parseContentTopic(topic) {
  if (!topic.startsWith("/")) {
    return { error: `invalid format: content-topic '${topic}' must start with slash` };
  }
  const parts = topic.slice(1).split("/");
  if (parts.length === 4) {
    const names = ["application", "version", "topic-name", "encoding"];
    const empty = parts.findIndex((p) => p === "");
    if (empty >= 0) {
      return { error: `missing part: ${names[empty]}` };
    }
    return { application: parts[0], version: parts[1] };
  }
  if (parts.length === 5) {
    if (parts[0] === "") {
      return { error: "missing part: generation" };
    }
    if (!/^[0-9]+$/.test(parts[0])) {
      return { error: "invalid format: generation should be a numeric value" };
    }
    if (BigInt(parts[0]) > 0n) {
      return { error: "Generation > 0 are not supported yet" };
    }
    const rest = parseContentTopic("/" + parts.slice(1).join("/"));
    return rest;
  }
  return { error: "invalid format: invalid topic structure" };
}

function pubsubTopicOf(contentTopic) {
  const parsed = parseContentTopic(contentTopic);
  if (parsed.error) {
    return parsed;
  }
  // The shard depends on application and version only.
  const shard = contentTopicToShardIndex(`/${parsed.application}/${parsed.version}/x/y`, SHARD_COUNT);
  return { pubsubTopic: PUBSUB_TOPICS[shard] };
}

// Standard base64, padded or not (nwaku accepts both); null if it does not decode.
function decodeBase64(text) {
  if (typeof text !== "string" || !/^[A-Za-z0-9+/]*={0,2}$/.test(text)) {
    return null;
  }
  const bare = text.replace(/=+$/, "");
  if (bare.length % 4 === 1 || (text.length !== bare.length && text.length % 4 !== 0)) {
    return null;
  }
  return Buffer.from(bare, "base64");
}

// The REST cache: one per node, over all topics, as nwaku's. Every message of every shard the
// node relays is cached, and its content topic becomes known; a GET hands a topic's messages out
// once. Eviction removes the oldest timestamp by moving the last entry into its place, so the
// order is arrival order only until the first eviction, as with nwaku.
//
// go-waku's differs: a buffer per subscription, which starts empty when the topic is subscribed
// and takes only that topic's messages.
class MessageCache {
  constructor(capacity) {
    this.capacity = capacity;
    this.subscriptions = new Set();
    // Topics known only from relayed messages, oldest first: the first to go when the node
    // knows MAX_TOPICS.
    this.learned = new Set();
    this.messages = []; // {hash, contentTopic, timestamp (BigInt), json}
    this.evictions = 0;
  }

  evict(index) {
    const gone = this.messages[index];
    this.evictions++;
    if (LOG_EVICTIONS) {
      process.stderr.write(
        `wakunet: node ${NODE_INDEX}: cache full (${this.capacity}), evicted a message of ${gone.contentTopic}\n`,
      );
    }
    const last = this.messages.pop();
    if (index < this.messages.length) {
      this.messages[index] = last;
    }
  }

  known(contentTopic) {
    return this.subscriptions.has(contentTopic) || this.learned.has(contentTopic);
  }

  // Room for one more topic: the oldest learned one is forgotten, with its messages.
  makeRoom() {
    while (this.subscriptions.size + this.learned.size >= MAX_TOPICS && this.learned.size > 0) {
      const oldest = this.learned.values().next().value;
      this.learned.delete(oldest);
      this.messages = this.messages.filter((m) => m.contentTopic !== oldest);
    }
  }

  // Whether `count` more subscriptions fit under the bound.
  canSubscribe(count) {
    return this.subscriptions.size + count <= MAX_TOPICS;
  }

  subscribe(contentTopic) {
    if (this.subscriptions.has(contentTopic)) {
      return;
    }
    if (this.learned.delete(contentTopic)) {
      this.subscriptions.add(contentTopic);
      return;
    }
    this.makeRoom();
    this.subscriptions.add(contentTopic);
  }

  subscribed(contentTopic) {
    return this.subscriptions.has(contentTopic);
  }

  unsubscribe(contentTopic) {
    this.subscriptions.delete(contentTopic);
    this.learned.delete(contentTopic);
    this.messages = this.messages.filter((m) => m.contentTopic !== contentTopic);
  }

  learn(contentTopic) {
    if (this.known(contentTopic)) {
      return;
    }
    this.makeRoom();
    this.learned.add(contentTopic);
  }

  add(hash, message) {
    if (this.messages.some((m) => m.hash === hash)) {
      return;
    }
    if (GO_WAKU && !this.subscriptions.has(message.contentTopic)) {
      return;
    }
    const rivals = GO_WAKU ? (m) => m.contentTopic === message.contentTopic : () => true;
    if (this.messages.filter(rivals).length >= this.capacity) {
      let oldest = -1;
      this.messages.forEach((m, i) => {
        if (rivals(m) && (oldest < 0 || m.timestamp < this.messages[oldest].timestamp)) {
          oldest = i;
        }
      });
      this.evict(oldest);
    }
    this.learn(message.contentTopic);
    this.messages.push({
      hash,
      contentTopic: message.contentTopic,
      timestamp: message.timestamp ?? 0n,
      json: messageJson(message),
    });
  }

  // The topic's messages as a JSON array (removed from the cache), or null for an unknown topic.
  take(contentTopic) {
    if (!this.known(contentTopic)) {
      return null;
    }
    const taken = this.messages.filter((m) => m.contentTopic === contentTopic);
    this.messages = this.messages.filter((m) => m.contentTopic !== contentTopic);
    // A Go node marshals its empty list as null.
    if (GO_WAKU && taken.length === 0) {
      return "null";
    }
    return "[" + taken.map((m) => m.json).join(",") + "]";
  }
}

// A cached message as nwaku writes it: members in this order, timestamp as a 64-bit integer.
function messageJson(m) {
  const b64 = (bytes) => Buffer.from(bytes).toString("base64");
  let json = `{"payload":${JSON.stringify(b64(m.payload))}`;
  json += `,"contentTopic":${JSON.stringify(m.contentTopic)}`;
  json += `,"version":${m.version ?? 0}`;
  json += `,"timestamp":${(m.timestamp ?? 0n).toString()}`;
  if (m.meta && m.meta.length > 0) {
    json += `,"meta":${JSON.stringify(b64(m.meta))}`;
  }
  json += `,"ephemeral":${m.ephemeral ? "true" : "false"}`;
  json += `,"proof":""}`;
  return json;
}

// An HTTP server for the relay's websocket listener whose listen(port) binds `address` only.
function boundServer(address) {
  const server = http.createServer();
  const listen = server.listen.bind(server);
  server.listen = (port) => listen(port, address);
  return server;
}

// The peer id of the key file, made and saved there (mode 0600, written whole) when the file is
// missing; a fresh one without a key file.
async function nodePeerId() {
  if (!KEY_FILE) {
    return createEd25519PeerId();
  }
  let text;
  try {
    text = fs.readFileSync(KEY_FILE, "utf8");
  } catch (e) {
    if (e.code !== "ENOENT") {
      throw e;
    }
    const made = await createEd25519PeerId();
    const tmp = `${KEY_FILE}.tmp-${process.pid}`;
    fs.writeFileSync(tmp, Buffer.from(exportToProtobuf(made)).toString("hex") + "\n", { mode: 0o600 });
    fs.renameSync(tmp, KEY_FILE);
    return made;
  }
  try {
    return await createFromProtobuf(Buffer.from(text.trim(), "hex"));
  } catch (e) {
    throw new Error(`${KEY_FILE} holds no node key: ${e.message}`);
  }
}

// The relay node proper. Everything a restart loses lives here.
class Relay {
  constructor() {
    this.cache = new MessageCache(CACHE_CAPACITY);
  }

  async start() {
    const gossipSub = wakuGossipSub({
      // nwaku's triggerSelf: a node's own messages reach its own cache.
      emitSelf: true,
      // nwaku answers a publish with 200 even with no peer.
      allowPublishToZeroTopicPeers: true,
      ignoreDuplicatePublishError: true,
      // Every node of the net shares 127.0.0.1: the score's IP-colocation penalty would rank
      // them all below zero once more than a few are connected.
      scoreParams: { IPColocationFactorWeight: 0 },
    });
    const family = net.isIPv6(LISTEN_ADDRESS) ? "ip6" : "ip4";
    const libp2p = await defaultLibp2p(
      PUBSUB_TOPICS,
      gossipSub,
      {
        peerId: await nodePeerId(),
        addresses: { listen: [`/${family}/${LISTEN_ADDRESS}/tcp/${RELAY_PORT}/ws`] },
        // The websocket transport asks for the multiaddr's host but listens on the port alone,
        // that is on every interface: it gets a server that binds the address it is given.
        transports: [webSockets({ filter: anyWebSocketAddress, server: boundServer(LISTEN_ADDRESS) })],
        peerDiscovery: [],
        // The whole net dials from one host at start-up: not an attack to rate-limit.
        connectionManager: { minConnections: 1, allow: ["/ip4/127.0.0.1", `/${family}/${LISTEN_ADDRESS}`] },
      },
      "wakunet",
    );
    this.waku = new WakuNode(PUBSUB_TOPICS, {}, libp2p, { relay: true });
    this.gossipSub = this.waku.relay.gossipSub;
    this.gossipSub.addEventListener("gossipsub:message", (event) => {
      const { msg, msgId } = event.detail;
      if (!PUBSUB_TOPICS.includes(msg.topic)) {
        return;
      }
      try {
        const decoded = proto.WakuMessage.decode(msg.data);
        this.cache.add(msgId, decoded);
        archive?.add(msg.topic, decoded);
      } catch {
        // The relay's validator already refused what does not decode.
      }
    });
    await this.waku.start();
  }

  async stop() {
    await this.waku.stop();
  }

  addr() {
    return this.waku.libp2p
      .getMultiaddrs()
      .map((a) => a.toString())
      .find((a) => a.includes("/ws"));
  }

  peerId() {
    return this.waku.libp2p.peerId.toString();
  }

  mesh() {
    const mesh = {};
    for (const topic of PUBSUB_TOPICS) {
      mesh[topic] = this.gossipSub.getMeshPeers(topic);
    }
    return mesh;
  }

  // A peer already connected, or being dialled, is left alone: two connections to one peer can
  // leave gossipsub writing to the one that gets closed. A failed dial (a peer that is
  // restarting, or an address that is no longer right) is told to the parent, which tries again
  // a second later.
  async dial(addrs) {
    this.dialing ??= new Set();
    const connected = new Set(this.connectedPeers());
    await Promise.all(
      addrs
        .filter((a) => !connected.has(a.split("/p2p/")[1]) && !this.dialing.has(a))
        .map((a) => {
          this.dialing.add(a);
          return this.waku
            .dial(a)
            .catch((e) => process.send({ type: "dial-failed", addr: a, why: dialFailure(e) }))
            .finally(() => this.dialing.delete(a));
        }),
    );
  }

  connectedPeers() {
    return this.waku.libp2p.getConnections().map((c) => c.remotePeer.toString());
  }

  hasPeers(pubsubTopic) {
    return this.gossipSub.getSubscribers(pubsubTopic).length > 0;
  }

  async publish(pubsubTopic, bytes) {
    let timer;
    const timeout = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error("timedout")), PUBLISH_TIMEOUT_MS);
    });
    try {
      await Promise.race([this.gossipSub.publish(pubsubTopic, bytes), timeout]);
    } finally {
      clearTimeout(timer);
    }
  }
}

// Why a dial failed, in a few words. The websocket transport keeps no cause of a failed
// connection (refused, unreachable: one code for all); the noise handshake names the key it got.
function dialFailure(e) {
  const inner = e?.errors?.[0] ?? e;
  const text = String(inner?.message ?? e);
  if (inner?.code === "ERR_CONNECTION_FAILED") {
    return "nothing accepts a connection there";
  }
  if (/does not match expected remote identity key/.test(text)) {
    return "a node of another peer id answers there";
  }
  if (inner?.name === "TimeoutError" || inner?.name === "AbortError" || /abort|timed? ?out/i.test(text)) {
    return "no answer";
  }
  return text.split("\n")[0];
}

// ---- the REST front ----

function reply(res, status, body = "", type = "text/plain") {
  res.writeHead(status, { "Content-Type": type, "Content-Length": Buffer.byteLength(body) });
  res.end(body);
}

let bodiesInFlight = 0;

// The request's body, or null when it is larger than MAX_BODY or the node is already reading
// MAX_BODIES_IN_FLIGHT bytes of bodies: reading stops there and the connection is closed after
// the answer, so neither one request nor many at once hold more than that.
function readBody(req, res) {
  return new Promise((resolve) => {
    const chunks = [];
    let size = 0;
    const done = (body) => {
      bodiesInFlight -= size;
      size = 0;
      req.removeAllListeners("data");
      resolve(body);
    };
    req.on("data", (c) => {
      size += c.length;
      bodiesInFlight += c.length;
      if (size > MAX_BODY || bodiesInFlight > MAX_BODIES_IN_FLIGHT) {
        req.pause();
        res.shouldKeepAlive = false;
        done(null);
        return;
      }
      chunks.push(c);
    });
    req.on("end", () => done(Buffer.concat(chunks)));
    req.on("error", () => done(null));
  });
}

// nwaku's check of the request's media type; an error text, or null when it is acceptable.
function mediaTypeError(req) {
  const type = req.headers["content-type"];
  if (type === undefined) {
    return "Invalid content type";
  }
  const media = type.split(";")[0].trim().toLowerCase();
  if (media !== "application/json" && media !== "text/plain") {
    return "Wrong Content-Type, expected application/json or text/plain";
  }
  return null;
}

const undecodable = (detail) => `Invalid content body, could not decode: Unable to deserialize data: ${detail}`;

function parseJson(text) {
  try {
    return { value: JSON.parse(text) };
  } catch (e) {
    return { error: e.message };
  }
}

// The body of a POST once the checks both POST routes make have passed (media type, size, not
// empty, in nwaku's order); null when they have already answered, with `emptyText` for no body.
async function checkedBody(req, res, emptyText) {
  const typeError = mediaTypeError(req);
  const body = await readBody(req, res);
  if (typeError) {
    reply(res, 400, typeError);
    return null;
  }
  if (body === null) {
    reply(res, 413);
    return null;
  }
  if (body.length === 0) {
    reply(res, 400, emptyText);
    return null;
  }
  return body;
}

async function handlePublish(relay, req, res) {
  const body = await checkedBody(req, res, "");
  if (body === null) {
    return;
  }
  const text = body.toString("utf8");
  const parsed = parseJson(text);
  if (parsed.error) {
    return reply(res, 400, undecodable(parsed.error));
  }
  const doc = parsed.value;
  if (doc === null || typeof doc !== "object" || Array.isArray(doc)) {
    return reply(res, 400, undecodable("expected an object"));
  }
  for (const field of ["payload", "contentTopic"]) {
    if (typeof doc[field] !== "string" || doc[field] === "") {
      return reply(res, 400, undecodable(`Field \`${field}\` is missing or empty`));
    }
  }
  const payload = decodeBase64(doc.payload);
  const meta = doc.meta === undefined ? undefined : decodeBase64(doc.meta);
  if (payload === null || meta === null) {
    return reply(res, 400);
  }
  const target = pubsubTopicOf(doc.contentTopic);
  if (target.error) {
    return reply(res, 400, `Failed to publish. Autosharding error: ${target.error}`);
  }
  // The timestamp is read from the text: JSON numbers lose the nanoseconds beyond 2^53.
  const stamp = /"timestamp"\s*:\s*(-?[0-9]+)/.exec(text);
  const message = {
    payload,
    contentTopic: doc.contentTopic,
    version: Number.isInteger(doc.version) ? doc.version : 0,
    timestamp: stamp ? BigInt(stamp[1]) : nowNs(),
    meta: meta && meta.length > 0 ? meta : undefined,
    ephemeral: doc.ephemeral === true,
  };
  const bytes = proto.WakuMessage.encode(message);
  if (bytes.length > MAX_MESSAGE_SIZE) {
    return reply(res, 400, `Failed to publish: Message size exceeded maximum of ${MAX_MESSAGE_SIZE} bytes`);
  }
  // go-waku refuses to publish without a relay peer (--min-relay-peers-to-publish 1).
  if (GO_WAKU && !relay.hasPeers(target.pubsubTopic)) {
    return reply(res, 400, "not enough peers to publish");
  }
  try {
    await relay.publish(target.pubsubTopic, bytes);
  } catch (e) {
    return reply(res, 500, `Failed to publish: ${e.message}`);
  }
  return GO_WAKU ? reply(res, 200) : reply(res, 200, "OK");
}

async function handleSubscriptions(relay, req, res, subscribe) {
  const body = await checkedBody(req, res, "Missing content body");
  if (body === null) {
    return;
  }
  const parsed = parseJson(body.toString("utf8"));
  if (parsed.error) {
    return reply(res, 400, undecodable(parsed.error));
  }
  const topics = parsed.value;
  if (!Array.isArray(topics) || topics.some((t) => typeof t !== "string")) {
    return reply(res, 400, undecodable("expected an array of strings"));
  }
  if (subscribe && !relay.cache.canSubscribe(new Set(topics.filter((t) => !relay.cache.subscribed(t))).size)) {
    return reply(res, 400, TOO_MANY_TOPICS);
  }
  for (const topic of topics) {
    if (!subscribe) {
      relay.cache.unsubscribe(topic);
      continue;
    }
    // As nwaku: the cache records the topic before the relay refuses it.
    relay.cache.subscribe(topic);
    const target = pubsubTopicOf(topic);
    if (target.error) {
      return reply(res, 500, `Subscribe failed:Autosharding error: ${target.error}`);
    }
  }
  return GO_WAKU ? reply(res, 200, "true", "application/json") : reply(res, 200, "OK");
}

function handlePoll(relay, segment, res) {
  let topic;
  try {
    topic = decodeURIComponent(segment.replace(/\+/g, " "));
  } catch {
    return reply(res, 400);
  }
  const messages = relay.cache.take(topic);
  if (messages === null) {
    return reply(res, 404, GO_WAKU ? `not subscribed to content topic ${topic}` : topic);
  }
  return reply(res, 200, messages, "application/json");
}

// ---- the process ----

const relay = new Relay();
let stopping = false;

let initialisedAt = Infinity; // set once the REST port listens

const server = http.createServer((req, res) => {
  const path = req.url.split("?")[0];
  if (path.startsWith("/relay/") && Date.now() < initialisedAt) {
    req.resume();
    return reply(res, 404, INITIALISING);
  }
  if (req.method === "POST" && path === MESSAGES_PATH) {
    return void handlePublish(relay, req, res);
  }
  if ((req.method === "POST" || req.method === "DELETE") && path === SUBSCRIPTIONS_PATH) {
    return void handleSubscriptions(relay, req, res, req.method === "POST");
  }
  if (req.method === "GET" && path.startsWith(MESSAGES_PATH + "/")) {
    const segment = path.slice(MESSAGES_PATH.length + 1);
    if (segment !== "" && !segment.includes("/")) {
      return void handlePoll(relay, segment, res);
    }
  }
  if (req.method === "GET" && path === "/store/v3/messages") {
    req.resume();
    if (archive === null) {
      return reply(res, 412, NO_ARCHIVE);
    }
    const [status, body, type] = (storeNode?.archive() ?? archive).query(req.url.slice(path.length));
    return reply(res, status, body, type);
  }
  if (req.method === "POST" && path === RESTART_PATH && !stopping) {
    return void restart(req);
  }
  req.resume();
  if (UNKNOWN_ROUTE_STATUS === 400) {
    return reply(res, 400, UNKNOWN_ROUTE);
  }
  reply(res, UNKNOWN_ROUTE_STATUS);
});

function listen(port) {
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, REST_ADDRESS, () => {
      server.off("error", reject);
      resolve(server.address().port);
    });
  });
}

function announce(port) {
  process.send({ type: "up", restPort: port, addr: relay.addr(), peerId: relay.peerId() });
}

// A restart as the operator's: this process ends, and with it everything the node held
// (subscriptions, cache, connections, peer id). The admin request's connection goes to the
// parent, which starts a new node on the same REST port and answers once the net is whole.
function restart(req) {
  req.resume();
  req.on("end", () => {
    process.send({ type: "restart" }, req.socket, () => void shutdown(0));
  });
}

async function shutdown(code) {
  if (stopping) {
    return;
  }
  stopping = true;
  server.close();
  server.closeAllConnections();
  if (LOG_EVICTIONS) {
    process.stderr.write(`wakunet: node ${NODE_INDEX}: ${relay.cache.evictions} evictions\n`);
  }
  const forced = setTimeout(() => process.exit(code), 3000);
  forced.unref();
  await relay.stop().catch(() => {});
  process.exit(code);
}

process.on("message", (m) => {
  // Control that comes before the relay is up waits for the next round of the parent's.
  if (relay.waku === undefined && m.type !== "stop") {
    return;
  }
  if (m.type === "dial") {
    void relay.dial(m.addrs);
  } else if (m.type === "status") {
    process.send({
      type: "status",
      id: m.id,
      peerId: relay.peerId(),
      mesh: relay.mesh(),
      connections: relay.waku.libp2p.getConnections().length,
      connected: relay.connectedPeers(),
      initialised: Date.now() >= initialisedAt,
    });
  } else if (m.type === "stop") {
    void shutdown(0);
  }
});
// The parent gone (even killed outright): the IPC channel closes, and the node goes too.
process.on("disconnect", () => void shutdown(0));
process.on("SIGTERM", () => void shutdown(0));
process.on("SIGINT", () => void shutdown(0));

// Foreign traffic on the rooms' shard, which shares the REST cache with them.
function startNoise() {
  if (!(NOISE_RATE > 0)) {
    return;
  }
  const shard = pubsubTopicOf(NOISE_TOPIC).pubsubTopic;
  setInterval(() => {
    const message = {
      payload: crypto.getRandomValues(new Uint8Array(32)),
      contentTopic: NOISE_TOPIC,
      version: 0,
      timestamp: nowNs(),
      ephemeral: false,
    };
    relay.publish(shard, proto.WakuMessage.encode(message)).catch(() => {});
  }, 1000 / NOISE_RATE);
}

// Both listeners fail alike for the same causes; the parent says which port of which option.
function unusable(what, port, e) {
  const [option, address] = what === "REST" ? ["--rest-address", REST_ADDRESS] : ["--listen-address", LISTEN_ADDRESS];
  const why = e.code === "EADDRNOTAVAIL" ? "not an address of this host" : e.message;
  const text = `the ${what} listener cannot listen at ${address} (${option}): ${why}`;
  process.send({ type: "unusable", what, port, code: e.code ?? "", text }, () => process.exit(2));
}

// The REST port first: a port in use is then said before the relay has started anything.
let restPort;
try {
  restPort = await listen(Number(opts["rest-port"]));
} catch (e) {
  unusable("REST", Number(opts["rest-port"]), e);
  await new Promise(() => {});
}
// libp2p reports a relay port in use only as "could not listen on any available address": a
// pinned port is tried first, so that the parent can name it.
function portFree(port) {
  return new Promise((resolve) => {
    const probe = net.createServer();
    probe.once("error", (e) => resolve(e));
    probe.listen(port, LISTEN_ADDRESS, () => probe.close(() => resolve(null)));
  });
}
const taken = RELAY_PORT > 0 ? await portFree(RELAY_PORT) : null;
if (taken !== null) {
  unusable("relay", RELAY_PORT, taken);
  await new Promise(() => {});
}
try {
  await relay.start();
} catch (e) {
  unusable("relay", RELAY_PORT, e);
  await new Promise(() => {});
}
initialisedAt = INIT_ENDS;
startNoise();
announce(restPort);
