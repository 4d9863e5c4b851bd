#!/usr/bin/env python3
"""Power cuts at every flash step of a whole-firmware run.

The panel lives through a long scenario: alarms and restores, arms and disarms by card and by
button, a relay that is down and then defers every message (so e-mails wait, some with their
Message-ID fixed), planned power cuts and resets (so the store changes sectors at each start-up
and compacts its oldest ones), and a last power cycle after which it stays armed. The campaign
plays it once without a cut to count its flash operations (erases and programmes), then once
per chosen operation N and seed with `corvane-sim --cut-at-flash-step N:SEED`, and judges each
run against the one without the cut (cut_checks.py): the store parses, as the printer
(tools/event_log.py) and the firmware's own start-up read it; no record complete before the cut
is lost; the log's numbers have no gap; the panel prints its log as the printer does; every
e-mail event is delivered once or twice, under one Message-ID; the panel ends armed.

usage: campaign.py --sim CORVANE_SIM --settings FILE [--image Corvane.elf]
                   [--all | --sample K | --steps 1,5,9-12] [--seeds 1,2,10-20]
                   [--jobs N] [--work DIR] [--keep]

Each failing cut is printed with its step, seed and the command that plays it again; the
command then exits with 1. Exit status 77 (skipped) for settings without MAIL_RETRY_S: without
retries an e-mail tried while the relay is down is lost, as designed.
"""

import argparse
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TREE = os.path.normpath(os.path.join(HERE, "..", ".."))
EVENT_LOG = os.path.join(TREE, "tools", "event_log.py")
EVENT_LOG_HEADER = os.path.join(TREE, "app", "event_log.h")
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(TREE, "tests", "soak"))
import cut_checks  # noqa: E402
from settings_file import read_settings  # noqa: E402

WALL_LIMIT_S = 1800  # a run slower than this counts as hung (the board image runs at half speed)

OPERATIONS = re.compile(r"^flash: (\d+) operations?, (\d+) erases? and (\d+) programmes?$", re.MULTILINE)
CUT = re.compile(r"^flash: operation (\d+) \((an erase|a programme) at 0x([0-9A-F]+), from (\S+) to (\S+)\) "
                 r"cut at (\S+), the supply back at (\S+)$", re.MULTILINE)
UNITS_US = {"s": 1e6, "ms": 1e3, "us": 1.0, "ns": 1e-3}


def scenario(card):
    """Ten lives, each starting armed and ending armed, then an eleventh after a last power
    cycle, in which the installer has the panel print its log. Between them the store moves to
    a fresh sector at each start-up; by the eighth the sectors are used up and each start-up
    compacts the oldest."""
    lives = [
        # (first action, lines): alarms by door, motion; disarm and arm by card and button
        ["12s door open", "12.5s door close", f"20s card {card}", "28s button", "34s power off", "36s power on"],
        ["50s motion on", "50.5s motion off", "58s button", f"64s card {card}", "72s reset"],
        # the relay goes down: the alarm, restore and disarm e-mails wait, across a power cut
        ["86s relay down", "88s door open", "88.5s door close", f"96s card {card}", "102s button",
         "106s power off", "108s power on"],
        # every message deferred after its text (451): Message-IDs fixed, kept across a reset
        ["120s relay defer-message", "124s motion on", "124.5s motion off", f"132s card {card}", "138s button",
         "146s reset"],
        # the relay back: everything waiting goes out, in order, with its first Message-ID
        ["160s relay accept", "164s door open", "164.5s door close", f"172s card {card}", f"180s card {card}",
         "210s power off", "212s power on"],
        ["226s motion on", "226.5s motion off", "234s button", f"240s card {card}", "250s power off",
         "252s power on"],
        ["266s door open", "266.5s door close", f"274s card {card}", "282s button", "290s reset"],
        ["304s motion on", "304.5s motion off", "312s button", "320s button", "328s power off", "330s power on"],
        ["344s door open", "344.5s door close", f"352s card {card}", f"360s card {card}", "368s power off",
         "370s power on"],
        ["384s motion on", "384.5s motion off", "392s button", f"400s card {card}", "430s power off",
         "432s power on"],
        # the installer asks for the log, once every e-mail owed has gone: the panel's own lines
        ['462s console "registro"', "470s end"],
    ]
    text = ["# The flash-cut campaign's run (tests/campaign/campaign.py): ten lives of the panel."]
    for number, lines in enumerate(lives, 1):
        text.append(f"# life {number}")
        text.extend(lines)
    return "\n".join(text) + "\n"


def events_kept():
    """EVENT_LOG_KEPT: the newest events a compaction never drops."""
    with open(EVENT_LOG_HEADER, encoding="utf-8") as f:
        return int(re.search(r"#define EVENT_LOG_KEPT (\d+)u?", f.read()).group(1))


def seconds_us(text):
    found = re.fullmatch(r"([0-9.]+)(s|ms|us|ns)", text)
    return float(found.group(1)) * UNITS_US[found.group(2)]


def event_log(path):
    if not os.path.exists(path):
        return None
    r = subprocess.run([sys.executable, "-B", EVENT_LOG, "--json", path], capture_output=True, timeout=120)
    if r.returncode != 0:
        raise RuntimeError(f"event_log.py {path}: {r.stderr.decode(errors='replace')}")
    return json.loads(r.stdout.decode("utf-8"))


def observe(trace_path):
    """The console lines, the accepted e-mails with their Message-IDs, the pads' last levels."""
    console, emails, pads = [], [], {}
    message_id = None
    with open(trace_path, encoding="utf-8", errors="surrogateescape") as f:
        for raw in f:
            r = json.loads(raw)
            if r["kind"] == "console":
                text = r["text"].lstrip("\n")
                console.append((r["t_us"], text.removeprefix("LOG_INFO: ").rstrip("\r\n ")))
            elif r["kind"] == "uart3" and r["dir"] == "tx" and r["text"].startswith("Message-ID: "):
                message_id = r["text"][len("Message-ID: "):].strip()
            elif r["kind"] == "email":
                emails.append((r["t_us"], r["subject"], message_id))
                message_id = None
            elif r["kind"] == "pin":
                pads[r["pin"]] = r["level"]
    return console, emails, pads


def command(sim, image, scenario_path, folder, cut=None):
    line = [sim] + (["--image", image] if image else [])
    line += ["--flash", os.path.join(folder, "board.flash"), "--flash-report",
             "--trace", os.path.join(folder, "trace.jsonl")]
    if cut:
        line += ["--cut-at-flash-step", f"{cut[0]}:{cut[1]}", "--flash-before-cut", os.path.join(folder, "before.flash"),
                 "--flash-after-cut", os.path.join(folder, "after.flash")]
    return line + [scenario_path]


def play(sim, image, scenario_path, folder, cut=None):
    """One run on a fresh board: (its observations, the flash report's counts, the cut's kind)."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    r = subprocess.run(command(sim, image, scenario_path, folder, cut), capture_output=True, timeout=WALL_LIMIT_S)
    out, err = r.stdout.decode("utf-8", errors="replace"), r.stderr.decode("utf-8", errors="replace")
    console, emails, pads = observe(os.path.join(folder, "trace.jsonl"))
    run = cut_checks.Run(console, emails, pads, event_log(os.path.join(folder, "board.flash")))
    # The scenario states nothing itself: any report on stderr (a fault, a sanitizer) is one.
    if r.returncode != 0 or err:
        run.problems.append(f"corvane-sim exited with {r.returncode}: {err.strip()[:2000]}")
    counts = OPERATIONS.search(out)
    cut_line = CUT.search(out)
    kind = None
    if cut_line:
        kind = "erase" if cut_line.group(2) == "an erase" else "programme"
        run.cut = cut_checks.Cut(int(cut_line.group(1)), seconds_us(cut_line.group(6)), seconds_us(cut_line.group(7)))
        run.before = event_log(os.path.join(folder, "before.flash"))
        run.after = event_log(os.path.join(folder, "after.flash"))
    return run, tuple(int(n) for n in counts.groups()) if counts else None, kind


def cut_job(sim, image, scenario_path, work, step, seed, uncut, domain, kept, keep):
    """One cut, judged: (step, seed, problems, the cut's kind, figures)."""
    folder = os.path.join(work, f"cut-{step}-{seed}")
    try:
        run, _, kind = play(sim, image, scenario_path, folder, (step, seed))
        problems = run.problems + cut_checks.check_cut(run, uncut, domain, kept)
    except (OSError, RuntimeError, ValueError, subprocess.TimeoutExpired) as error:
        return step, seed, [f"the run could not be judged: {error}"], None, {}
    figures = {}
    if not problems:
        twice = sum(1 for count in cut_checks.deliveries(run).values() if count == 2)
        figures = {"delivered twice": twice,
                   "record completed by the cut": int(len(run.after["records"]) > len(run.before["records"])),
                   "e-mails restored": cut_checks.restored_after_cut(run)}
        if not keep:
            shutil.rmtree(folder, ignore_errors=True)
    return step, seed, problems, kind, figures


def numbers(text):
    """"1,5,9-12" -> [1, 5, 9, 10, 11, 12]."""
    out = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        out.extend(range(int(first), int(last or first) + 1))
    return out


def main():
    parser = argparse.ArgumentParser(description="Power cuts at every flash step of a whole-firmware run.")
    parser.add_argument("--sim", required=True)
    parser.add_argument("--settings", required=True)
    parser.add_argument("--image", help="the board image, on the emulated engine")
    chosen = parser.add_mutually_exclusive_group()
    chosen.add_argument("--all", action="store_true", help="every flash operation of the run")
    chosen.add_argument("--sample", type=int, metavar="K", help="K operations spread evenly over the run")
    chosen.add_argument("--steps", help="these operations (1,5,9-12)")
    parser.add_argument("--seeds", default="1", help="seeds of the cuts' instants (1,2,10-20)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--work", default="campaign-work")
    parser.add_argument("--keep", action="store_true", help="keep every run's files, not only the failing ones'")
    args = parser.parse_args()

    settings = read_settings(args.settings)
    if not settings.get("MAIL_RETRY_S"):
        print("campaign: skipped: the settings have no MAIL_RETRY_S, so waiting e-mails are not retried")
        return 77
    card = settings["ACCEPTED_IDS"].split(",")[0].strip()
    domain = settings["SMTP_HELO_DOMAIN"]
    kept = events_kept()
    sim, image = os.path.abspath(args.sim), args.image and os.path.abspath(args.image)
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    scenario_path = os.path.join(work, "campaign.scn")
    with open(scenario_path, "w", encoding="utf-8") as f:
        f.write(scenario(card))

    started = time.monotonic()
    uncut, counts, _ = play(sim, image, scenario_path, os.path.join(work, "uncut"))
    problems = uncut.problems + cut_checks.check_uncut(uncut, domain, kept)
    if counts is None:
        problems.append("the flash report gives no count of operations")
    if problems:
        print("campaign: the run without a cut fails already:\n  " + "\n  ".join(problems))
        print("  reproduce: " + " ".join(command(sim, image, scenario_path, os.path.join(work, "uncut"))))
        return 1
    total, erases, programmes = counts
    if args.all:
        steps = list(range(1, total + 1))
    elif args.steps:
        steps = [n for n in numbers(args.steps) if 1 <= n <= total]
    else:
        sample = min(args.sample or 10, total)
        steps = sorted({1 + (total - 1) * i // max(sample - 1, 1) for i in range(sample)})
    seeds = numbers(args.seeds)
    print(f"campaign: the run makes {total} flash operations ({erases} erases, {programmes} programmes); "
          f"cutting {len(steps)} of them with {len(seeds)} seed(s) on {args.jobs} job(s)", flush=True)

    failures, kinds, figures = [], {"erase": 0, "programme": 0}, {}
    with concurrent.futures.ProcessPoolExecutor(max_workers=args.jobs) as pool:
        jobs = [pool.submit(cut_job, sim, image, scenario_path, work, step, seed, uncut, domain, kept, args.keep)
                for seed in seeds for step in steps]
        for done in concurrent.futures.as_completed(jobs):
            step, seed, found, kind, each = done.result()
            if kind:
                kinds[kind] += 1
            for name, value in each.items():
                figures[name] = figures.get(name, 0) + value
            if found:
                failures.append((step, seed, found))
                folder = os.path.join(work, f"cut-{step}-{seed}")
                print(f"campaign: step {step} seed {seed}:\n  " + "\n  ".join(found) + "\n  reproduce: " +
                      " ".join(command(sim, image, scenario_path, folder, (step, seed))), flush=True)

    elapsed = time.monotonic() - started
    cuts = len(steps) * len(seeds)
    summary = (f"campaign: {cuts} cut(s) in {elapsed:.0f} s ({kinds['erase']} in erases, {kinds['programme']} in "
               f"programmes); " + ", ".join(f"{name}: {value}" for name, value in sorted(figures.items())))
    if failures:
        print(f"{summary}; {len(failures)} cut(s) failed")
        return 1
    print(f"{summary}; every invariant held")
    return 0


if __name__ == "__main__":
    sys.exit(main())
