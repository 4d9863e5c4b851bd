#!/usr/bin/env python3
"""The code in SRAM reaches nothing of flash, and the handlers the vector table binds during
IAP calls lie in SRAM.

While the boot ROM erases or programmes, flash cannot be read: the handlers that run then
and everything they call must lie in .ramfunc, and their literal pools must hold no address
of code or constants in flash (a call through a veneer into flash loads one too). The board
engine faults on such an access when a test reaches it; this check covers the paths no test
reaches (a UART line error, a full ring).

  ram_code_test.py OBJDUMP NM ELF

Exit 77 when the image or the cross toolchain is not there.
"""

import os
import re
import shutil
import subprocess
import sys

SKIP = 77
FLASH_END = 0x80000
# What the vector table in SRAM binds (platform/ram_vectors.cpp), besides the faults, and
# what the flash port gives it as SysTick and PendSV.
BOUND_IN_SRAM = ["EINT0_IRQHandler", "EINT1_IRQHandler", "EINT2_IRQHandler", "UART1_IRQHandler",
                 "UART3_IRQHandler", "vApplicationTickHook", "tickInCall", "pendSvDuringCall"]

HEADER = re.compile(r"^([0-9a-f]+) <(.*)>:$")
TARGET = re.compile(r"\b([0-9a-f]+) <")
BRANCH = re.compile(r"^(?:bl?|cbn?z|b(?:eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le))$")


def ram_functions(listing):
    """(name, address, branch targets, literal words) of each function in the listing."""
    functions = []
    for line in listing.splitlines():
        header = HEADER.match(line)
        if header:
            functions.append((header.group(2), int(header.group(1), 16), [], []))
            continue
        parts = line.split("\t")
        if not functions or len(parts) < 3:
            continue
        mnemonic, operands = parts[2].strip(), parts[3] if len(parts) > 3 else ""
        if mnemonic == ".word":
            functions[-1][3].append(int(operands.split()[0], 16))
        elif BRANCH.match(mnemonic.split(".")[0]):
            target = TARGET.search(operands)
            if target:
                functions[-1][2].append(int(target.group(1), 16))
    return functions


def short_name(name):
    """`(anonymous namespace)::tickInCall()` -> `tickInCall`."""
    return name.replace("(anonymous namespace)::", "").split("(")[0].split("::")[-1]


def flash_symbols(nm_output):
    """(start, end, name) of every symbol of code or data in flash."""
    spans = []
    for line in nm_output.splitlines():
        fields = line.split()
        if len(fields) < 4 or fields[2].lower() not in ("t", "r", "d", "w"):
            continue
        start, size = int(fields[0], 16), int(fields[1], 16)
        if start < FLASH_END:
            spans.append((start, start + max(size, 1), fields[3]))
    return spans


def faults(objdump, nm, elf):
    listing = subprocess.run([objdump, "-d", "-C", "-j", ".ramfunc", elf], check=True, capture_output=True,
                             text=True).stdout
    symbols = subprocess.run([nm, "-S", "-C", elf], check=True, capture_output=True, text=True).stdout
    names = subprocess.run([nm, elf], check=True, capture_output=True, text=True).stdout
    functions = ram_functions(listing)
    if not functions:
        return [".ramfunc holds no function"]
    begin = min(f[1] for f in functions)
    end = max(f[1] for f in functions) + 0x10000
    in_flash = flash_symbols(symbols)
    found = []
    for name, _, targets, literals in functions:
        for target in targets:
            if target < FLASH_END:
                found.append(f"{name} branches to 0x{target:X}, in flash")
        for word in literals:
            address = word & ~1
            for start, stop, symbol in in_flash:
                if start <= address < stop:
                    found.append(f"{name} holds the address 0x{word:08X} ({symbol}), in flash")
                    break
    placed = {}
    for line in names.splitlines():
        fields = line.split()
        if len(fields) == 3:
            placed[fields[2]] = int(fields[0], 16)
    demangled = {short_name(f[0]): f[1] for f in functions}
    for handler in BOUND_IN_SRAM:
        address = placed.get(handler, demangled.get(handler))
        if address is None or not begin <= address < end:
            found.append(f"{handler} does not lie in .ramfunc")
    return found


def main(argv):
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    objdump, nm, elf = argv[1:]
    if not os.path.exists(elf) or not shutil.which(objdump) or not shutil.which(nm):
        print(f"skipped: {elf} or the cross toolchain is not there")
        return SKIP
    found = faults(objdump, nm, elf)
    for fault in found:
        print(f"fault: {fault}")
    print(f"{elf}: the code in SRAM reaches nothing in flash" if not found else f"{len(found)} fault(s)")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
