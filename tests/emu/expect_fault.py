#!/usr/bin/env python3
"""A broken board image on the emulated engine: corvane-sim stops with exit status 3 and a
report that gives the cause and names the function at fault.

usage: expect_fault.py CORVANE_SIM IMAGE CAUSE FUNCTION
"""
import subprocess
import sys


def main():
    program, image, cause, function = sys.argv[1:5]
    run = subprocess.run([program, "--image", image, "--until", "2s", "-"], input="1s end\n",
                         capture_output=True, text=True, timeout=300)
    report = run.stderr
    failures = []
    if run.returncode != 3:
        failures.append(f"exit status {run.returncode}, not 3")
    if cause not in report:
        failures.append(f"the report does not give the cause '{cause}'")
    if function not in report:
        failures.append(f"the report does not name '{function}'")
    for field in ("pc ", "lr ", "sp ", "xpsr ", "last exceptions taken:"):
        if field not in report:
            failures.append(f"the report has no '{field.strip()}'")
    if failures:
        print("\n".join(failures))
        print("--- stderr\n" + report)
        return 1
    print(report)
    return 0


if __name__ == "__main__":
    sys.exit(main())
