#!/usr/bin/env python3
"""Chaos runs: the panel against a WiFly module that misbehaves (`module chaos SEED` in the
scenario) or against a real SMTP relay on a TCP socket that misbehaves for its first
connections (tests/fixtures/chaos_relay.py), each run's trace checked against the
invariants of chaos_invariants.py. Prints each violation with its seed and virtual time, and the
scenario's file, and exits with 1.

usage: chaos.py --sim PATH --settings FILE --against module|relay [--seeds 1,2,3]
                [--image Corvane.elf] [--chaos-s S] [--chaotic-sessions 5] [--work DIR] [--jobs N]

play() is the one run of a scenario, for other scripts of this folder too."""

import argparse
import base64
import concurrent.futures
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import generate  # noqa: E402
import chaos_invariants as invariants  # noqa: E402
from settings_file import read_settings  # noqa: E402

CHAOS_RELAY = os.path.join(HERE, "..", "fixtures", "chaos_relay.py")
WALL_LIMIT_S = 900       # a run slower than this counts as hung (four times that on the board image)
RELAY_WAIT = "5s"        # the wall-clock wait for a relay that stays silent


def secrets_of(settings):
    """What must never reach the console or the trace."""
    password = base64.b64decode(settings.get("SMTP_PWD_B64", "")).decode("utf-8", errors="replace")
    return {
        "login's user name in base64": settings.get("SMTP_USER_B64", ""),
        "login's password in base64": settings.get("SMTP_PWD_B64", ""),
        "login's password": password,
        "network's pass phrase": settings.get("WLAN_PWD", ""),
    }


def start_relay(settings, options, log):
    """The chaos relay with `options` (its seed, chaotic sessions, way) and the settings' login."""
    user = base64.b64decode(settings.get("SMTP_USER_B64", "")).decode()
    password = base64.b64decode(settings.get("SMTP_PWD_B64", "")).decode()
    relay = subprocess.Popen([sys.executable, "-B", CHAOS_RELAY, *options, "--user", user, "--password", password,
                              "--log", log],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    ready = relay.stdout.readline().split()
    if len(ready) != 2 or ready[0] != "READY":
        relay.kill()
        raise RuntimeError(f"the chaos relay did not start: {ready}")
    return relay, int(ready[1])


def play(args, settings, text, name, work, relay_options=None):
    """Plays the scenario `text` on args.sim (the board image with args.image), against the
    chaos relay started with `relay_options` when they are given. Returns (report lines, None)
    when the run did not end well, else (None, (records, stderr, console, sessions)): the
    trace, corvane-sim's standard error and the console it printed, and the relay's sessions
    (None without the relay)."""
    scenario, trace, log = (os.path.join(work, name + ext) for ext in (".scn", ".jsonl", ".relay.jsonl"))
    with open(scenario, "w", encoding="utf-8") as f:
        f.write(text)
    command = [args.sim, "--trace", trace, scenario]
    wall_limit_s = WALL_LIMIT_S
    if args.image:
        command[1:1] = ["--image", args.image]
        wall_limit_s *= 4
    relay = None
    if relay_options is not None:
        if os.path.exists(log):
            os.remove(log)
        relay, port = start_relay(settings, relay_options, log)
        command[1:1] = ["--relay", f"127.0.0.1:{port}", "--relay-wait", RELAY_WAIT]
    try:
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=wall_limit_s,
                              check=False)
    except subprocess.TimeoutExpired:
        return [f"chaos: {name}: corvane-sim did not finish within {wall_limit_s} s of wall time: {scenario}"], None
    finally:
        if relay:
            relay.stdin.close()
            relay.wait(timeout=30)
    stderr = done.stderr.decode(errors="replace")
    if done.returncode != 0:
        return [f"chaos: {name}: corvane-sim exited with {done.returncode}: {stderr[-2000:]}",
                f"  the scenario: {scenario}"], None
    with open(trace, encoding="utf-8") as f:
        records = [json.loads(line) for line in f]
    sessions = None
    if relay_options is not None:
        with open(log, encoding="utf-8") as f:
            sessions = [json.loads(line) for line in f]
    return None, (records, stderr, done.stdout.decode(errors="replace"), sessions)


def run_one(args, settings, seed, work):
    """One run; returns its report lines and whether every invariant held."""
    against_module = args.against == "module"
    text, calm = generate.generate(seed, args.chaos_s, against_module)
    name = f"{args.against}-{seed}"
    relay_options = None if against_module else ["--seed", str(seed), "--chaotic-sessions", str(args.chaotic_sessions)]
    failed, run = play(args, settings, text, name, work, relay_options)
    if failed:
        return failed, False
    records, stderr, console, sessions = run
    found = invariants.check(records, stderr, secrets_of(settings), None if sessions is not None else calm, sessions,
                             console)
    emails = sum(1 for t, m in invariants.Chaos(records).results if m.group(2) == "enviado")
    if not found:
        return [f"chaos: {name}: {args.chaos_s:g} s of chaos, {emails} e-mail(s) delivered, every invariant held"], True
    report = invariants.soak.violation_report(f"chaos: {name}", found)
    report.append(f"  the scenario: {os.path.join(work, name + '.scn')}")
    return report, False


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--settings", required=True, help="the build's settings file (the login, the pass phrase)")
    parser.add_argument("--against", choices=["module", "relay"], required=True)
    parser.add_argument("--image", help="the board image to run instruction by instruction (Corvane.elf)")
    parser.add_argument("--seeds", default="1")
    parser.add_argument("--chaos-s", type=float, help="seconds of events under chaos (default: 240 against the "
                        "module, 480 against the relay, whose chaotic sessions may each wait out a reply bound)")
    parser.add_argument("--chaotic-sessions", type=int, default=5,
                        help="the relay's chaotic connections, the panel's first ones")
    parser.add_argument("--work", default=None)
    parser.add_argument("--jobs", type=int, default=1)
    args = parser.parse_args()
    if args.chaos_s is None:
        args.chaos_s = 240.0 if args.against == "module" else 480.0
    settings = read_settings(args.settings)
    work = args.work or tempfile.mkdtemp(prefix="corvane-chaos-")
    os.makedirs(work, exist_ok=True)
    seeds = [int(seed) for seed in args.seeds.split(",")]
    held = True
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        for report, ok in pool.map(lambda seed: run_one(args, settings, seed, work), seeds):
            print("\n".join(report), flush=True)
            held = held and ok
    print(f"chaos: {len(seeds)} run(s) against the {args.against}: "
          f"{'every invariant held' if held else 'violations above'}")
    return 0 if held else 1


if __name__ == "__main__":
    sys.exit(main())
