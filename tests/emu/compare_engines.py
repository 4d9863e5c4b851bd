#!/usr/bin/env python3
"""The same scenario on both engines gives the same result: the native build and the board
image (emulated engine) must show the same console text (without time stamps), the same pad
changes in the same order, the same bytes both ways on UART3 and the same e-mails. Times may
differ (the two engines count cycles differently); the largest shift is printed.

usage: compare_engines.py CORVANE_SIM IMAGE SCENARIO WORK_DIR
"""
import json
import os
import subprocess
import sys


def run(program, scenario, trace, image=None):
    command = [program, "--trace", trace, scenario]
    if image:
        command[1:1] = ["--image", image]
    result = subprocess.run(command, capture_output=True, text=True, timeout=1500)
    with open(trace, encoding="utf-8") as f:
        records = [json.loads(line) for line in f]
    return result, records


def pads(records):
    return [(r["pin"], r["level"]) for r in records if r["kind"] == "pin"]


def uart3(records, direction):
    return "".join(r["text"] for r in records if r["kind"] == "uart3" and r["dir"] == direction)


def emails(records):
    return [(r["from"], r["to"], r["subject"], r["body"]) for r in records if r["kind"] == "email"]


def largest_shift(native, emulated):
    shifts = [abs(a["t_us"] - b["t_us"]) for a, b in zip(native, emulated)
              if a["kind"] == b["kind"] == "pin"]
    return max(shifts, default=0)


def main():
    program, image, scenario, work = sys.argv[1:5]
    os.makedirs(work, exist_ok=True)
    native, native_records = run(program, scenario, os.path.join(work, "native.jsonl"))
    emulated, emulated_records = run(program, scenario, os.path.join(work, "emulated.jsonl"), image)
    failures = []
    for name, result in (("native", native), ("emulated", emulated)):
        if result.returncode != 0:
            failures.append(f"the {name} run exited {result.returncode}:\n{result.stderr}")
    if native.stdout != emulated.stdout:
        failures.append("the console or the e-mail lines differ:\n--- native\n" + native.stdout +
                        "--- emulated\n" + emulated.stdout)
    if pads(native_records) != pads(emulated_records):
        failures.append(f"the pad changes differ:\n{pads(native_records)}\n{pads(emulated_records)}")
    for direction in ("tx", "rx"):
        if uart3(native_records, direction) != uart3(emulated_records, direction):
            failures.append(f"the UART3 bytes ({direction}) differ")
    if emails(native_records) != emails(emulated_records):
        failures.append("the e-mails differ")
    if failures:
        print("\n".join(failures))
        return 1
    print(f"same console, {len(pads(native_records))} pad changes in the same order, the same UART3 "
          f"bytes, {len(emails(native_records))} same e-mails; largest time shift of a pad change: "
          f"{largest_shift(native_records, emulated_records)} us")
    return 0


if __name__ == "__main__":
    sys.exit(main())
