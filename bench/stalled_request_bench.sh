#!/usr/bin/env bash
# Ctrl+C delay of `receive` while the node holds a request unanswered: from the signal to the
# end of the process, with the node stand-in holding the subscription or a poll for a minute.
# Usage: bench/stalled_request_bench.sh [program ...]   (default: build/orvane-elite; give an
# older build as well to compare). RUNS (default 10) runs per case.
set -euo pipefail
cd "$(dirname "$0")/.."
programs=("$@")
[ ${#programs[@]} -gt 0 ] || programs=(build/orvane-elite)
python3 - "${RUNS:-10}" "${programs[@]}" <<'PY'
import json, os, signal, statistics, subprocess, sys, time, urllib.request

runs, programs = int(sys.argv[1]), sys.argv[2:]

def held(url):
    with urllib.request.urlopen(url + "/__control") as r:
        return json.load(r)["held"]

for program in programs:
    print("==", program)
    for kind in ("subscribe", "poll"):
        delays, ends = [], set()
        for _ in range(runs):
            node = subprocess.Popen(
                [sys.executable, "tools/waku_node.py", "--port", "0", "--max-lifetime", "120",
                 "--control", json.dumps({"hang": {"kind": kind, "seconds": 60}})],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            url = "http://127.0.0.1:" + node.stdout.readline().strip()
            receiver = subprocess.Popen(
                [program, "receive", "--room", "tests/data/artifacts/package.json",
                 "--relay-url", url], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            deadline = time.monotonic() + 30
            while held(url) < 1 and time.monotonic() < deadline:
                time.sleep(0.01)
            time.sleep(0.2)  # well inside the wait, not at its start
            start = time.monotonic()
            receiver.send_signal(signal.SIGINT)
            receiver.wait()
            delays.append((time.monotonic() - start) * 1000)
            err = receiver.stderr.read().decode()
            if receiver.returncode != 0 or not err.endswith("\nStopped.\n"):
                ends.add(f"status {receiver.returncode}: {err.splitlines()[-1]}")
            node.stdin.close()
            node.kill()
            node.wait()
        print(f"  Ctrl+C in a stalled {kind}: median {statistics.median(delays):.0f} ms, "
              f"max {max(delays):.0f} ms over {runs} runs")
        for end in sorted(ends):
            print(f"    not stopped in order: {end}")
PY
