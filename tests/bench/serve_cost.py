#!/usr/bin/env python3
"""What the board's page costs: corvane-sim --serve with pages attached, at 1x and at full speed.

A benchmark, not a test: it prints figures. It starts `corvane-sim --serve 0`, opens PAGES event
streams as that many tabs would (reading every frame), and measures from /proc the CPU time of
the run's thread (the board and the engine) and of the server's threads over SECONDS of wall time
at 1x, then again at `run max`, with the virtual time reached.

  tests/bench/serve_cost.py --sim build/bench/sim/program/corvane-sim [--image Corvane.elf]
"""

import argparse
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time

TICKS = os.sysconf("SC_CLK_TCK")


def thread_ticks(pid):
    """CPU ticks (user + system) of each thread of the process, by thread id."""
    ticks = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        ticks[int(tid)] = int(fields[11]) + int(fields[12])
    return ticks


def post(port, path, body):
    with socket.create_connection(("127.0.0.1", port)) as s:
        data = body.encode()
        s.sendall(f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: {len(data)}\r\n"
                  f"Connection: close\r\n\r\n".encode() + data)
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    return reply.split(b"\r\n\r\n", 1)[1].decode()


class Page(threading.Thread):
    """One tab's event stream, read to its end; keeps the latest virtual time seen."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.frames = 0
        self.t_us = 0

    def run(self):
        with socket.create_connection(("127.0.0.1", self.port)) as s:
            s.sendall(f"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n\r\n".encode())
            pending = b""
            while chunk := s.recv(65536):
                pending += chunk
                *frames, pending = pending.split(b"\n\n")
                for frame in frames:
                    self.frames += 1
                    m = re.search(rb'"t_us":(\d+)', frame)
                    if m and b"event: state" in frame:
                        self.t_us = int(m.group(1))


def measure(pid, pages, seconds):
    before = thread_ticks(pid)
    t_before = max(p.t_us for p in pages)
    start = time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - start
    after = thread_ticks(pid)
    run_thread = (after.get(pid, 0) - before.get(pid, 0)) / TICKS
    server = sum(after[t] - before.get(t, 0) for t in after if t != pid) / TICKS
    virtual = (max(p.t_us for p in pages) - t_before) / 1e6
    return wall, run_thread, server, virtual


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sim", required=True, help="corvane-sim (the bench preset's, for figures)")
    parser.add_argument("--image", help="serve this board image on the emulated engine")
    parser.add_argument("--pages", type=int, default=2, help="event streams open at once (default 2)")
    parser.add_argument("--seconds", type=float, default=20, help="wall time of each measure (default 20)")
    args = parser.parse_args()

    command = [args.sim, "--serve", "0"] + (["--image", args.image] if args.image else [])
    sim = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        line = sim.stderr.readline()
        m = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        if not m:
            sys.exit(f"serve_cost: corvane-sim said {line!r}")
        port = int(m.group(1))
        pages = [Page(port) for _ in range(args.pages)]
        for page in pages:
            page.start()
        time.sleep(1)
        for speed in ("1x", "max"):
            post(port, "/api/control", f"run {speed}")
            wall, run_thread, server, virtual = measure(sim.pid, pages, args.seconds)
            print(f"{speed}: {virtual:.1f} s of virtual time in {wall:.1f} s of wall time; CPU of one core: "
                  f"the run's thread {100 * run_thread / wall:.1f} %, the server's threads "
                  f"{100 * server / wall:.2f} % ({args.pages} pages, {min(p.frames for p in pages)} frames each)")
        inputs = json.loads(post(port, "/api/input", "door open"))
        print(f"an input: {inputs}")
    finally:
        sim.send_signal(2)
        sim.wait(timeout=30)


if __name__ == "__main__":
    main()
