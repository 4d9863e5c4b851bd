#!/usr/bin/env python3
"""The soak: long seeded random scenarios on corvane-sim, each run's trace checked against
the panel's invariants (invariants.py). On a violation it prints the seed, the virtual time
and the smallest scenario it finds that still shows it, and exits with 1.

Each run has `minutes` of events, then the relay accepts for good and the run goes on for
the longest retry spacing, so that every e-mail made must be delivered by its end. Each run,
and the whole soak, prints the worst latency of the panel's reactions it measured
(detection to alarm outputs, disarm to outputs off, card to door strike, card to its line)
and how many e-mails a full outbox dropped.

usage: soak.py --sim PATH --settings FILE [--seeds 1,2,3] [--minutes 30] [--work DIR] [--jobs N] [--expect-backlog]
       soak.py --sim PATH --settings FILE --seed 7 --hours 24 ...   (hour-long runs, seeds 7000, 7001, ...)"""

import argparse
import concurrent.futures
import math
import json
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import generate  # noqa: E402
import invariants  # noqa: E402
from settings_file import read_settings  # noqa: E402

WALL_LIMIT_PER_VIRTUAL_S = 2.0   # a run slower than this counts as hung
MINIMIZE_RUNS = 40


def run_scenario(sim, text, work, name):
    """Runs corvane-sim on the text; returns (records, why it failed or None)."""
    scenario = os.path.join(work, name + ".scn")
    trace = os.path.join(work, name + ".jsonl")
    with open(scenario, "w", encoding="utf-8") as f:
        f.write(text)
    last = re.findall(r"^([0-9]+)us end$", text, re.M)
    limit = 60 + WALL_LIMIT_PER_VIRTUAL_S * (int(last[-1]) / 1e6 if last else 60)
    try:
        done = subprocess.run([sim, "--trace", trace, scenario], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, timeout=limit, check=False)
    except subprocess.TimeoutExpired:
        return [], f"corvane-sim did not finish within {limit:.0f} s of wall time"
    if done.returncode != 0:
        return [], f"corvane-sim exited with {done.returncode}: {done.stderr.decode(errors='replace')[-2000:]}"
    with open(trace, encoding="utf-8") as f:
        return [json.loads(line) for line in f], None


def timed_lines(text):
    """The settings and comments, and the timed lines without the `end`."""
    header, timed = [], []
    for line in text.splitlines():
        if not re.match(r"^[0-9]+us ", line):
            header.append(line)
        elif not line.endswith(" end"):
            timed.append(line)
    return header, timed


def line_time(line):
    return int(line.split("us", 1)[0]) / 1e6


def judge(sim, header, timed, end_s, settings, probe, work, name, relay_back):
    """`relay_back`: from when the relay accepts for good (None: e-mails are tried once).
    Returns the run's verdict (invariants.Verdict) and its scenario's text."""
    text = "\n".join(header + timed + [f"{round(end_s * 1e6)}us end", ""])
    records, failure = run_scenario(sim, text, work, name)
    if failure:
        return invariants.Verdict([(0.0, failure)], {}, 0), text
    return invariants.check(records, settings.accepted, probe, relay_back if settings.retries else None,
                            settings.retries), text


def kind(violation):
    """A violation without its numbers, to recognise it in a smaller scenario."""
    return re.sub(r"[0-9]+", "#", violation[1])


def shifted(lines, by):
    """The lines `by` seconds earlier."""
    out = []
    for line in lines:
        time, rest = line.split("us", 1)
        out.append(f"{int(time) - round(by * 1e6)}us{rest}")
    return out


def ending(lines, violation):
    """A candidate's last lines, end and relay_back: a lost e-mail needs the relay back and
    the whole delivery time after the lines; any other violation shows within 30 s."""
    at = violation[0]
    if "never delivered" not in violation[1]:
        return lines, at + 30.0, None
    back = max([line_time(line) for line in lines] + [generate.BOOT_S]) + 1.0
    return lines + [f"{round(back * 1e6)}us relay accept"], back + generate.DELIVERY_S, back


def minimize(sim, header, timed, violation, settings, work):
    """First keeps only the last seconds before the violation, moved to just after the
    start-up; then drops chunks of lines while the same kind of violation still shows."""
    at = violation[0]
    lines = [line for line in timed if line_time(line) <= at + 1.0]
    wanted = kind(violation)
    runs = 0

    def shows(candidate, violation_at):
        nonlocal runs
        runs += 1
        lines_, end, back = ending(candidate, (violation_at, violation[1]))
        verdict, text = judge(sim, header, lines_, end, settings, None, work, "minimize", back)
        return any(kind(v) == wanted for v in verdict.violations), text

    best_text = None
    for window in (5.0, 20.0, 60.0, 180.0):
        first = at - window
        if first <= generate.BOOT_S + 3.0:
            break
        candidate = shifted([line for line in lines if line_time(line) >= first], first - generate.BOOT_S - 3.0)
        ok, text = shows(candidate, at - (first - generate.BOOT_S - 3.0))
        if ok:
            lines, at, best_text = candidate, at - (first - generate.BOOT_S - 3.0), text
            break
    chunk = max(1, len(lines) // 2)
    while chunk >= 1 and runs < MINIMIZE_RUNS:
        i = 0
        while i < len(lines) and runs < MINIMIZE_RUNS:
            candidate = lines[:i] + lines[i + chunk:]
            ok, text = shows(candidate, at)
            if ok:
                lines, best_text = candidate, text
            else:
                i += chunk
        chunk //= 2
    if best_text is None:
        _, best_text = shows(lines, at)
    return best_text


def relay_conditions(sim):
    """Every condition the simulator's relay knows, from its own usage message."""
    done = subprocess.run([sim, "-"], input=b"1s relay ?\n", capture_output=True, check=False)
    found = re.search(r"relay ([a-z0-9|-]+)\)", done.stderr.decode(errors="replace"))
    return found.group(1).split("|") if found else generate.RELAY_CONDITIONS


def soak_one(sim, seed, minutes, settings, work, minimize_it, conditions, intervals, expect_backlog):
    """One run; returns its report lines, whether every invariant held, and its latencies."""
    text, probe = generate.generate(seed, minutes, settings.accepted[:1], conditions, intervals)
    header, timed = timed_lines(text)
    end_s, relay_back = generate.end_of(minutes)
    verdict, _ = judge(sim, header, timed, end_s, settings, probe, work, f"seed-{seed}", relay_back)
    found = list(verdict.violations)
    # Without MAIL_RETRY_S the panel keeps no outbox, and nothing can build up.
    if expect_backlog and settings.retries and not verdict.dropped:
        found.append((0.0, "the run built no backlog: its outbox never filled"))
    summary = (f"{minutes:g} virtual minutes, {len(timed)} actions, outbox full: {verdict.dropped} e-mail(s) dropped; "
               f"{invariants.worst_latencies(verdict.latencies)}")
    if not found:
        return [f"soak: seed {seed}: {summary}; every invariant held"], True, verdict.latencies
    report = invariants.violation_report(f"soak: seed {seed}", found)
    report.insert(1, f"  {summary}")
    report.append(f"  the whole scenario: {os.path.join(work, f'seed-{seed}.scn')}")
    if minimize_it and found[0][0] > 0:
        small = minimize(sim, header, timed, found[0], settings, os.path.join(work, f"minimize-{seed}"))
        report.append("  a smaller scenario that shows it:")
        report += [f"    {line}" for line in small.splitlines()]
    return report, False, verdict.latencies


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--seeds", default="1")
    parser.add_argument("--minutes", type=float, default=30.0)
    parser.add_argument("--seed", type=int, help="with --hours: the first of the hour-long runs' seeds")
    parser.add_argument("--hours", type=float)
    parser.add_argument("--settings", required=True, help="the build's settings file (its cards and MAIL_RETRY_S)")
    parser.add_argument("--work", default=None)
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--no-minimize", action="store_true")
    parser.add_argument("--expect-backlog", action="store_true",
                        help="with MAIL_RETRY_S, a run whose outbox never fills (no e-mail dropped) fails: it shows no backlog")
    parser.add_argument("--reader-intervals", default=",".join(map(str, generate.READER_INTERVALS_US)),
                        help="the card reader's bit intervals a run may use, in us")
    args = parser.parse_args()
    values = read_settings(args.settings)
    settings = argparse.Namespace(
        accepted=[int(value.strip(), 0) for value in values["ACCEPTED_IDS"].split(",")],
        retries=int(values.get("MAIL_RETRY_S", "0")) > 0)
    work = args.work or tempfile.mkdtemp(prefix="corvane-soak-")
    if args.hours is not None:
        runs = math.ceil(args.hours)
        plan = [((args.seed or 0) * 1000 + i, min(60.0, args.hours * 60.0 - 60.0 * i)) for i in range(runs)]
    else:
        plan = [(int(seed), args.minutes) for seed in args.seeds.split(",")]
    for seed, _ in plan:
        os.makedirs(os.path.join(work, f"minimize-{seed}"), exist_ok=True)
    held = True
    latencies = {name: [] for name in invariants.LATENCIES}
    conditions = relay_conditions(args.sim)
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        intervals = [int(us) for us in args.reader_intervals.split(",")]
        jobs = [pool.submit(soak_one, args.sim, seed, minutes, settings, work, not args.no_minimize, conditions,
                            intervals, args.expect_backlog) for seed, minutes in plan]
        for job in jobs:
            report, ok, measured = job.result()
            print("\n".join(report), flush=True)
            held = held and ok
            for name, values in measured.items():
                latencies[name] += values
    total = sum(minutes for _, minutes in plan)
    tails = len(plan) * generate.DELIVERY_S / 3600.0
    print(f"soak: {len(plan)} run(s), {total / 60.0:g} virtual hours of events (and {tails:g} of delivery after them): "
          f"{invariants.worst_latencies(latencies)}; {'every invariant held' if held else 'violations above'}")
    return 0 if held else 1


if __name__ == "__main__":
    sys.exit(main())
