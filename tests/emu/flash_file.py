#!/usr/bin/env python3
"""corvane-sim --flash FILE: successive runs meet the same board. A test image that programmes
the first blank unit of a sector with the count of units before it runs twice on one file and
counts on; a file of the wrong size, or one that holds another image (another test image's, or
a board image's for the native build), is refused with exit status 2 and the cause, and left
as it was.

usage: flash_file.py CORVANE_SIM PERSIST_IMAGE OTHER_IMAGE WORK_DIR
"""
import os
import subprocess
import sys

FLASH_BYTES = 512 * 1024


def run(program, flash, image=None):
    command = [program, "--flash", flash, "-"]
    if image:
        command[1:1] = ["--image", image]
    return subprocess.run(command, input="1s end\n", capture_output=True, text=True, timeout=300)


def main():
    program, persist, other, work = sys.argv[1:5]
    os.makedirs(work, exist_ok=True)
    flash = os.path.join(work, "board.flash")
    if os.path.exists(flash):
        os.remove(flash)
    failures = []

    for count in (0, 1):
        r = run(program, flash, persist)
        if r.returncode != 0 or f"persisted {count:03d}" not in r.stdout:
            failures.append(f"run {count + 1}: exit {r.returncode}, no 'persisted {count:03d}':\n{r.stdout}{r.stderr}")
    if not os.path.exists(flash) or os.path.getsize(flash) != FLASH_BYTES:
        failures.append("the file does not hold the 512 KiB of flash")
    with open(flash, "rb") as f:
        kept = f.read()

    refusals = [
        ("another test image", other, "holds another image: it differs at 0x"),
        ("the native build", None, "holds another image: it differs at 0x00000000"),
    ]
    for what, image, cause in refusals:
        r = run(program, flash, image)
        if r.returncode != 2 or cause not in r.stderr:
            failures.append(f"{what}: exit {r.returncode}, not 2 with '{cause}':\n{r.stderr}")

    short = os.path.join(work, "short.flash")
    with open(short, "wb") as f:
        f.write(kept[:1000])
    r = run(program, short, persist)
    if r.returncode != 2 or "holds 1000 bytes, not the 524288 of the board's flash" not in r.stderr:
        failures.append(f"a short file: exit {r.returncode}:\n{r.stderr}")
    with open(flash, "rb") as f:
        if f.read() != kept:
            failures.append("a refused run changed the file")

    native = os.path.join(work, "native.flash")
    if os.path.exists(native):
        os.remove(native)
    for attempt in (1, 2):
        r = run(program, native)
        if r.returncode != 0:
            failures.append(f"native run {attempt}: exit {r.returncode}:\n{r.stderr}")
    with open(native, "rb") as f:
        if f.read() != b"\xff" * FLASH_BYTES:
            failures.append("the native board's flash is not erased flash")

    if failures:
        print("\n".join(failures))
        return 1
    print("two runs counted on one flash file; the wrong files were refused")
    return 0


if __name__ == "__main__":
    sys.exit(main())
