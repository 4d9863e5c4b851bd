#!/usr/bin/env python3
"""corvane-sim --cut-at-flash-step N:SEED on either engine: the supply goes strictly inside the
N-th flash operation, at an instant drawn from the seed, and comes back 1 s later; the flash
as the operation began and as the cut left it differ only where that operation writes; the
same cut gives the same run, another seed another instant; a step past the run's last
operation cuts nothing and says how many there were.

usage: flash_cut_test.py CORVANE_SIM WORK_DIR [IMAGE.elf]
(the native firmware plays a door alarm; a board image runs for a few seconds)
"""

import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from campaign import CUT, OPERATIONS, seconds_us  # noqa: E402

NATIVE_SCENARIO = "12s door open\n12.5s door close\n20s end\n"
IMAGE_SCENARIO = "3s end\n"
SECTOR_BYTES = {True: 0x8000, False: 256}  # what an erase and a programme of the store change


def run(sim, image, work, name, *options):
    folder = os.path.join(work, name)
    os.makedirs(folder, exist_ok=True)
    for leftover in os.listdir(folder):
        os.remove(os.path.join(folder, leftover))
    snapshots = ["--flash-before-cut", os.path.join(folder, "before.flash"),
                 "--flash-after-cut", os.path.join(folder, "after.flash")] if options else []
    line = [sim] + (["--image", image] if image else []) + [
        "--flash-report", "--trace", os.path.join(folder, "trace.jsonl"), *snapshots, *options, "-"]
    r = subprocess.run(line, input=IMAGE_SCENARIO if image else NATIVE_SCENARIO, capture_output=True, text=True,
                       timeout=900)
    return r, folder


def read(path):
    with open(path, "rb") as f:
        return f.read()


def resets(folder):
    with open(os.path.join(folder, "trace.jsonl"), encoding="utf-8") as f:
        return [(r["t_us"], r["cause"]) for r in map(json.loads, f) if r["kind"] == "reset"]


def check_cut(sim, image, work, step, seed, failures):
    r, folder = run(sim, image, work, f"cut-{step}-{seed}", "--cut-at-flash-step", f"{step}:{seed}")
    cut = CUT.search(r.stdout)
    if r.returncode != 0 or not cut:
        failures.append(f"step {step}: exit {r.returncode}, no cut line:\n{r.stdout[-2000:]}{r.stderr[-2000:]}")
        return None
    number, kind, address = int(cut.group(1)), cut.group(2), int(cut.group(3), 16)
    start, end, at, back = (seconds_us(cut.group(i)) for i in range(4, 8))
    if number != step or not start < at < end:
        failures.append(f"step {step}: cut {number} at {at} us, not inside its operation ({start} to {end} us)")
    if abs(back - at - 1e6) > 1e-3:
        failures.append(f"step {step}: the supply back at {back} us, not 1 s after the cut at {at} us")
    seen = [(t, cause) for t, cause in resets(folder) if cause in ("power off", "power-on")]
    expected = [(int(at), "power off"), (int(back), "power-on")]
    if seen[-2:] != expected:
        failures.append(f"step {step}: the trace's resets {seen}, not {expected}")
    before, after = read(os.path.join(folder, "before.flash")), read(os.path.join(folder, "after.flash"))
    size = SECTOR_BYTES[kind == "an erase"]
    changed = [i for i in range(len(before)) if before[i] != after[i]]
    if changed and (changed[0] < address or changed[-1] >= address + size):
        failures.append(f"step {step}: the cut changed flash from 0x{changed[0]:05X} to 0x{changed[-1]:05X}, "
                        f"outside {kind[3:]} at 0x{address:05X}")
    if kind == "a programme" and before[address:address + size] != b"\xff" * size:
        failures.append(f"step {step}: the programme at 0x{address:05X} met a unit that was not blank")
    return r.stdout, after, at


def main():
    sim, work = sys.argv[1], sys.argv[2]
    image = sys.argv[3] if len(sys.argv) > 3 else None
    failures = []

    r, _ = run(sim, image, work, "uncut")
    counts = OPERATIONS.search(r.stdout)
    if r.returncode != 0 or not counts or int(counts.group(1)) < 3:
        print(f"the run without a cut: exit {r.returncode}, counts {counts and counts.group(0)}:\n{r.stderr}")
        return 1
    total = int(counts.group(1))

    outcomes = {step: check_cut(sim, image, work, step, 7, failures) for step in (1, 2, total // 2, total)}
    again = check_cut(sim, image, work, total // 2, 7, failures)
    other = check_cut(sim, image, work, total // 2, 8, failures)
    if again and outcomes[total // 2] and again[:2] != outcomes[total // 2][:2]:
        failures.append("the same cut twice gave two runs")
    if other and outcomes[total // 2] and other[2] == outcomes[total // 2][2]:
        failures.append("seeds 7 and 8 cut at the same instant")

    r, folder = run(sim, image, work, "past-the-end", "--cut-at-flash-step", f"{total + 1}:7")
    says = f"flash: no cut: the run made {total} operations, not {total + 1}"
    if r.returncode != 0 or says not in r.stdout or any(os.path.exists(os.path.join(folder, f))
                                                         for f in ("before.flash", "after.flash")):
        failures.append(f"a step past the end: exit {r.returncode}, not '{says}' alone:\n{r.stdout[-1000:]}")
    if any(cause == "power off" for _, cause in resets(folder)):
        failures.append("a step past the end cut the supply")

    if failures:
        print("\n".join(failures))
        return 1
    print(f"{total} operations; cuts at steps 1, 2, {total // 2} and {total} fell inside their operations, "
          "again alike, and with another seed elsewhere")
    return 0


if __name__ == "__main__":
    sys.exit(main())
