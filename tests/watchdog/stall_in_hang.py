#!/usr/bin/env python3
"""The shipped firmware with a hang, on either engine. A task that spins leaves the kernel's
tick running: no stall, only the watchdog's restart. A task that spins with every interrupt
held off stops the tick: the stall is told in the trace and on the terminal one second after
the hang, before the watchdog restarts the board; the run then goes on and ends with exit 0.
Cut short before the restart, the same run ends still stalled: exit 3 with the stall's report.

usage: stall_in_hang.py MASKED(0|1) HANG_SCN WORKDIR CORVANE_SIM [ARGUMENTS...]
"""
import json
import os
import subprocess
import sys

HANG_AT_S = 14.0  # hang.scn's button press, which disarms: the task hangs at its next check-in
STALL_S = 1.0     # the stall watch's quiet time


def run(command, trace):
    return subprocess.run(command + ["--trace", trace], capture_output=True, text=True)  # bounded by the test's own time-out


def main():
    masked = sys.argv[1] == "1"
    scenario, workdir = sys.argv[2:4]
    program = sys.argv[4:]
    os.makedirs(workdir, exist_ok=True)
    failures = []

    trace = os.path.join(workdir, "whole.jsonl")
    whole = run(program + [scenario], trace)
    with open(trace, encoding="utf-8") as f:
        records = [json.loads(line) for line in f]
    stalls = [r for r in records if r["kind"] == "stall"]
    resets = [r["t_us"] / 1e6 for r in records if r["kind"] == "reset" and r["cause"] == "watchdog"]
    if whole.returncode != 0:
        failures.append(f"the whole run: exit status {whole.returncode}, not 0")
    if len(resets) != 1:
        failures.append(f"{len(resets)} watchdog restarts, not 1")
    if not masked:
        if stalls or "stall" in whole.stderr:
            failures.append(f"a stall told while the tick ran: {stalls}")
    else:
        if len(stalls) != 1:
            failures.append(f"{len(stalls)} stalls in the trace, not 1")
        else:
            at = stalls[0]["t_us"] / 1e6
            if not HANG_AT_S + STALL_S - 0.01 < at < HANG_AT_S + STALL_S + 0.2:
                failures.append(f"the stall told at {at} s, not one second after the hang")
            if resets and not at < resets[0]:
                failures.append(f"the stall told at {at} s, after the restart at {resets[0]} s")
            if "PRIMASK up since" not in stalls[0]["cause"] or "__wrap_watchdogCheckIn" not in stalls[0]["cause"]:
                failures.append(f"the stall does not say where every interrupt was held off: {stalls[0]['cause']}")
        if "the watchdog runs and will restart the board" not in whole.stderr:
            failures.append("the terminal does not tell the stall")

        cut = run(program + ["--until", "17s", scenario], os.path.join(workdir, "cut.jsonl"))
        if cut.returncode != 3:
            failures.append(f"the run cut short while stalled: exit status {cut.returncode}, not 3")
        if "the watchdog had not restarted the board by the run's end" not in cut.stderr:
            failures.append("the run cut short while stalled: no stall report")

    if failures:
        print("\n".join(failures))
        print("--- stderr of the whole run\n" + whole.stderr)
        return 1
    print(whole.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
