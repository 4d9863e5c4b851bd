#!/usr/bin/env python3
"""A firmware that misuses the kernel or the masks, on either engine: corvane-sim stops the
run with exit status 3 and a report that says what happened and names the function at fault,
with the engine's account (the registers on the image, the host's call stack natively).

usage: expect_stop.py CAUSE FUNCTION CORVANE_SIM [ARGUMENTS...]
"""
import subprocess
import sys


def main():
    cause, function = sys.argv[1:3]
    command = sys.argv[3:] + ["--until", "3s", "-"]
    run = subprocess.run(command, input="2s end\n", capture_output=True, text=True, timeout=300)
    report = run.stderr
    account = ["pc ", "lr ", "sp "] if "--image" in command else ["native engine, host call stack:"]
    wanted = ["corvane-sim: fault at ", cause, function] + account + ["last exceptions taken:"]
    failures = [f"the report does not hold '{text}'" for text in wanted if text not in report]
    if run.returncode != 3:
        failures.insert(0, f"exit status {run.returncode}, not 3")
    if failures:
        print("\n".join(failures))
        print("--- stderr\n" + report)
        return 1
    print(report)
    return 0


if __name__ == "__main__":
    sys.exit(main())
