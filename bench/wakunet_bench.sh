#!/usr/bin/env bash
# Room traffic over the local relay test net (tools/wakunet), at several sizes (default 2, 5 and
# 16 nodes; --nodes N, repeatable, chooses):
#
# - start-up: wall time from starting the net to its URL file (every node has its mesh peers on
#   every shard, the meshes join all nodes, and every node is past its initialising phase),
#   median and worst of STARTS runs (default 3);
# - delivery: Bob's `send` through the last node, then the line that Alice's `receive` prints on
#   the first; the time from `send` returning to that line, median, p95 and worst over MESSAGES
#   messages (default 100). Before each send the driver waits a random 0 to 2 s, so that the
#   sends fall anywhere in the receiver's 2-second poll cycle: expect a median near 1 s and a
#   worst case of the poll interval plus the poll's own time (about 2.1 s). A poll that falls
#   between the node's acceptance and the exit of `send` prints the line before `send` returns
#   (a time just below zero);
# - memory: the peak resident set (VmHWM) of the net's supervisor and of each node process at
#   the end of the delivery run: the largest node, and the sum (an upper bound of the net's peak).
#
# Prints the figures; sets no pass/fail threshold. Takes about 4 minutes a size for 100 messages.
# Usage: bench/wakunet_bench.sh [--nodes N ...]   (BUILD_DIR overrides the build directory,
#        default build-demo, the demo's; MESSAGES and STARTS change the counts)
set -euo pipefail
cd "$(dirname "$0")/.."

sizes=()
while [ $# -gt 0 ]; do
  case "$1" in
    --nodes) sizes+=("$2"); shift 2 ;;
    *) echo "usage: $0 [--nodes N ...]" >&2; exit 2 ;;
  esac
done
[ ${#sizes[@]} -gt 0 ] || sizes=(2 5 16)

scripts/ensure-deps.sh python3
scripts/ensure-wakunet.sh
build=${BUILD_DIR:-build-demo}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF -DBUILD_BENCH=OFF \
  >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
bin=$(cd "$build" && pwd)/orvane-elite
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

$bin generate --created-at 2026-12-14T09:30:00Z > "$work/package.json"
$bin export-invite "$work/package.json" > "$work/invite.json"

for nodes in "${sizes[@]}"; do
python3 - "$bin" "$work" "${MESSAGES:-100}" "${STARTS:-3}" "$nodes" <<'PY'
import os, random, signal, statistics, subprocess, sys, threading, time

bin, work, messages, starts, nodes = (sys.argv[1], sys.argv[2], int(sys.argv[3]),
                                      int(sys.argv[4]), int(sys.argv[5]))
urls_file = os.path.join(work, "urls")


def start_net():
    """Starts the net; gives the process, its start-up time (s) and the node URLs."""
    if os.path.exists(urls_file):
        os.unlink(urls_file)
    t0 = time.monotonic()
    net = subprocess.Popen(["node", "tools/wakunet/wakunet.mjs", "--nodes", str(nodes), "--url-file",
                            urls_file, "--max-lifetime", "1800"], stderr=subprocess.DEVNULL)
    while not os.path.exists(urls_file):
        if net.poll() is not None or time.monotonic() - t0 > 180:
            sys.exit("the relay test net did not start")
        time.sleep(0.01)
    elapsed = time.monotonic() - t0
    return net, elapsed, open(urls_file).read().split()


def stop(p):
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def tree(pid):
    """The process and all its descendants."""
    out = [pid]
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            for child in open(f"/proc/{pid}/task/{task}/children").read().split():
                out += tree(int(child))
    except OSError:
        pass
    return out


def peak_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


startup = []
for _ in range(starts):
    net, elapsed, _urls = start_net()
    startup.append(elapsed)
    stop(net)
print(f"==== {nodes} nodes")
print(f"== start-up ({starts} runs)")
print(f"  median {statistics.median(startup) * 1e3:7.0f} ms   worst {max(startup) * 1e3:7.0f} ms")

net, _, urls = start_net()
alice, bob = urls[0], urls[-1]
receiver = subprocess.Popen([bin, "receive", "--room", f"{work}/package.json", "--relay-url",
                             alice], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
printed = {}
cond = threading.Condition()


def read_lines():
    for line in receiver.stdout:
        now = time.monotonic()
        with cond:
            printed[line.decode().split("] ", 1)[-1].rstrip("\n")] = now
            cond.notify_all()


threading.Thread(target=read_lines, daemon=True).start()
time.sleep(3)  # the receiver subscribed and polls
latencies = []
for i in range(messages):
    time.sleep(random.uniform(0, 2))
    text = f"message {i}"
    subprocess.run([bin, "send", "--room", f"{work}/invite.json", "--relay-url", bob,
                    "--message", text], check=True, stderr=subprocess.DEVNULL)
    sent = time.monotonic()
    with cond:
        if not cond.wait_for(lambda: text in printed, timeout=30):
            sys.exit(f"{text} did not arrive within 30 s")
        latencies.append(printed[text] - sent)

peaks = {pid: peak_kib(pid) for pid in tree(net.pid)}
receiver.send_signal(signal.SIGINT)
receiver.wait(30)
stop(net)

latencies.sort()
p95 = latencies[min(len(latencies) - 1, int(round(0.95 * len(latencies))) - 1)]
print(f"== delivery, send returned on node {nodes - 1} -> line printed on node 0 ({messages} messages)")
print(f"  median {statistics.median(latencies) * 1e3:7.0f} ms   p95 {p95 * 1e3:7.0f} ms"
      f"   worst {max(latencies) * 1e3:7.0f} ms   best {min(latencies) * 1e3:7.1f} ms")
print("== peak resident memory (VmHWM)")
supervisor, *node_peaks = peaks.values()
print(f"  supervisor {supervisor / 1024:7.1f} MiB   largest node {max(node_peaks) / 1024:7.1f} MiB"
      f"   all {sum(peaks.values()) / 1024:7.1f} MiB ({len(node_peaks)} node processes)")
PY
done
