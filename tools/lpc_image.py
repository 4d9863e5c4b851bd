#!/usr/bin/env python3
"""Image helpers of the LPC1768 build.

usage: lpc_image.py checksum BIN | budget ELF | check ELF BIN | stacks ELF [SU_DIR]

  checksum BIN          writes the boot-ROM checksum into vector word 7 of BIN
  budget ELF            prints the size report; fails when flash or RAM overflow
  check ELF BIN         checks a built image (exit 77 when it has not been built)
  stacks ELF [SU_DIR]   prints the worst-case depth of each stack (frames from the .su
                        files under SU_DIR and the code); fails when one exceeds its size

Only the standard library is used, so any python3 runs it; `stacks` also runs the cross
toolchain's objdump (arm-none-eabi-objdump, or the one CORVANE_OBJDUMP names).
"""

import os
import struct
import subprocess
import sys

import stack_bound

FLASH_BASE, FLASH_SIZE = 0x00000000, 512 * 1024
RAM_BASE, RAM_SIZE = 0x10000000, 32 * 1024
# The boot ROM's working words during an IAP call: the main stack starts below them.
IAP_RAM_SIZE = 32
VECTOR_WORDS = 51
CHECKSUM_WORD = 7
CRP_ADDRESS = 0x2FC
CRP_VALUES = {0x12345678: "CRP1", 0x87654321: "CRP2", 0x43218765: "CRP3"}
SKIP = 77

SHF_WRITE, SHF_ALLOC = 0x1, 0x2
SHT_SYMTAB, SHT_NOBITS = 2, 8
PT_LOAD = 1
STT_FUNC = 2

# Vector word -> the handler bound there; None for a reserved word (0).
CORE_VECTORS = [
    "_vStackTop", "ResetISR", "NMI_Handler", "HardFault_Handler", "MemManage_Handler",
    "BusFault_Handler", "UsageFault_Handler", None, None, None, None, "vPortSVCHandler",
    "DebugMon_Handler", None, "xPortPendSVHandler", "xPortSysTickHandler",
]
DEVICE_HANDLERS = {5: "UART0_IRQHandler", 6: "UART1_IRQHandler", 7: "UART2_IRQHandler",
                   8: "UART3_IRQHandler", 18: "EINT0_IRQHandler", 19: "EINT1_IRQHandler",
                   20: "EINT2_IRQHandler"}
EXPECTED_VECTORS = CORE_VECTORS + [DEVICE_HANDLERS.get(irq, "IntDefaultHandler")
                                   for irq in range(VECTOR_WORDS - 16)]


class ImageError(Exception):
    pass


def in_range(address, base, size):
    return base <= address < base + size


class Elf32:
    """The parts of a little-endian ELF32 file that an image check needs."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.raw = f.read()
        if self.raw[:4] != b"\x7fELF" or self.raw[4] != 1 or self.raw[5] != 1:
            raise ImageError(f"{path}: not a little-endian ELF32 file")
        (_, _, _, self.entry, phoff, shoff, _, _, phentsize, phnum, shentsize, shnum,
         shstrndx) = struct.unpack_from("<HHIIIIIHHHHHH", self.raw, 16)
        self.segments = []
        for i in range(phnum):
            ptype, offset, vaddr, paddr, filesz, memsz, flags, _ = struct.unpack_from(
                "<8I", self.raw, phoff + i * phentsize)
            self.segments.append(dict(type=ptype, offset=offset, vaddr=vaddr, paddr=paddr,
                                      filesz=filesz, memsz=memsz, flags=flags))
        headers = [struct.unpack_from("<10I", self.raw, shoff + i * shentsize) for i in range(shnum)]
        names = headers[shstrndx][4] if shnum else 0
        self.sections = []
        for name, stype, flags, addr, offset, size, link, _, _, entsize in headers:
            self.sections.append(dict(name=self._string(names, name), type=stype, flags=flags,
                                      addr=addr, offset=offset, size=size, link=link,
                                      entsize=entsize))
        self.symbols = {}
        for sec in self.sections:
            if sec["type"] != SHT_SYMTAB:
                continue
            strtab = self.sections[sec["link"]]["offset"]
            for i in range(sec["size"] // 16):
                name, value, size, info, _, shndx = struct.unpack_from(
                    "<IIIBBH", self.raw, sec["offset"] + i * 16)
                if name:
                    self.symbols.setdefault(self._string(strtab, name),
                                            dict(value=value, size=size, type=info & 0xF,
                                                 shndx=shndx))

    def _string(self, table, index):
        start = table + index
        return self.raw[start:self.raw.index(b"\0", start)].decode()

    def allocated(self):
        return [s for s in self.sections if s["flags"] & SHF_ALLOC and s["size"]]

    def load_address(self, sec):
        """Where a section's bytes are stored (its LMA), from the segment holding it."""
        for seg in self.segments:
            if seg["type"] == PT_LOAD and seg["filesz"] and \
                    seg["offset"] <= sec["offset"] < seg["offset"] + seg["filesz"]:
                return seg["paddr"] + sec["offset"] - seg["offset"]
        return sec["addr"]

    def contents(self, sec):
        return self.raw[sec["offset"]:sec["offset"] + sec["size"]]

    def section(self, name):
        for sec in self.sections:
            if sec["name"] == name:
                return sec
        raise ImageError(f"no section {name}")


def words(data, count):
    return list(struct.unpack_from(f"<{count}I", data))


def boot_checksum(first_seven):
    return (-sum(first_seven)) & 0xFFFFFFFF


# ------------------------------------------------------------------ checksum
def write_checksum(bin_path):
    with open(bin_path, "r+b") as f:
        head = f.read(32)
        if len(head) < 32:
            raise ImageError(f"{bin_path}: shorter than the vector table's first eight words")
        value = boot_checksum(words(head, CHECKSUM_WORD))
        f.seek(CHECKSUM_WORD * 4)
        f.write(struct.pack("<I", value))
    print(f"boot checksum 0x{value:08X} written into word {CHECKSUM_WORD} of {bin_path}")


# ------------------------------------------------------------------ budget
def usage(elf):
    """Sizes by where sections run; flash is the extent of the stored image, the
    initial values of .data included."""
    text = data = bss = 0
    flash_end = FLASH_BASE
    for sec in elf.allocated():
        nobits = sec["type"] == SHT_NOBITS
        if in_range(sec["addr"], RAM_BASE, RAM_SIZE):
            if nobits:
                bss += sec["size"]
            else:
                data += sec["size"]
        elif in_range(sec["addr"], FLASH_BASE, FLASH_SIZE):
            text += sec["size"]
        else:
            raise ImageError(f"section {sec['name']} at 0x{sec['addr']:08X} is outside flash and SRAM")
        if not nobits:
            flash_end = max(flash_end, elf.load_address(sec) + sec["size"])
    return dict(text=text, data=data, bss=bss, flash=flash_end - FLASH_BASE, ram=data + bss)


def budget(elf_path):
    u = usage(Elf32(elf_path))
    print(f"Corvane image: text {u['text']} B, data {u['data']} B, bss {u['bss']} B "
          "(bss holds the kernel heap and the main stack)")
    print(f"  flash {u['flash']:7d} B of {FLASH_SIZE} B ({100.0 * u['flash'] / FLASH_SIZE:5.1f} %)")
    print(f"  RAM   {u['ram']:7d} B of {RAM_SIZE} B ({100.0 * u['ram'] / RAM_SIZE:5.1f} %)")
    failures = []
    if u["flash"] > FLASH_SIZE:
        failures.append(f"the image takes {u['flash']} B, more than the {FLASH_SIZE} B of flash")
    if u["ram"] > RAM_SIZE:
        failures.append(f"data + bss take {u['ram']} B, more than the {RAM_SIZE} B of local SRAM")
    for failure in failures:
        print(f"error: {failure}", file=sys.stderr)
    return 1 if failures else 0


# ------------------------------------------------------------------ check
def check(elf_path, bin_path):
    """Returns the list of faults found in a built image."""
    elf = Elf32(elf_path)
    with open(bin_path, "rb") as f:
        image = f.read()
    faults = []

    if len(image) < VECTOR_WORDS * 4:
        return [f"{bin_path} is only {len(image)} bytes long"]
    head = words(image, 8)
    if sum(head) & 0xFFFFFFFF:
        faults.append(f"the sum of .bin words 0-7 is 0x{sum(head) & 0xFFFFFFFF:08X}, not 0")

    if len(image) >= CRP_ADDRESS + 4:
        crp = words(image[CRP_ADDRESS:], 1)[0]
        if crp in CRP_VALUES:
            faults.append(f"the word at 0x{CRP_ADDRESS:X} is {CRP_VALUES[crp]} (0x{crp:08X})")
        if crp != 0xFFFFFFFF:
            faults.append(f"the word at 0x{CRP_ADDRESS:X} is 0x{crp:08X}, not the reserved 0xFFFFFFFF")
    else:
        faults.append(f"the image ends before the code-protection word at 0x{CRP_ADDRESS:X}")

    table = elf.symbols.get("g_pfnVectors")
    if table is None or table["value"] != 0 or table["size"] != VECTOR_WORDS * 4:
        faults.append(f"g_pfnVectors is not {VECTOR_WORDS} words at address 0: {table}")
    vectors_sec = elf.section(".isr_vector")
    if vectors_sec["addr"] != 0 or vectors_sec["size"] != VECTOR_WORDS * 4:
        faults.append(f".isr_vector is {vectors_sec['size']} bytes at 0x{vectors_sec['addr']:X}")
    vectors = words(elf.contents(vectors_sec), VECTOR_WORDS)
    functions = {}
    for name, sym in elf.symbols.items():
        if sym["type"] == STT_FUNC:
            functions.setdefault(sym["value"] & ~1, []).append(name)
    for index, (value, expected) in enumerate(zip(vectors, EXPECTED_VECTORS)):
        if expected is None:
            if value:
                faults.append(f"reserved vector word {index} is 0x{value:08X}, not 0")
        elif index == 0:
            top = elf.symbols.get("_vStackTop", {}).get("value")
            if value != top or value != RAM_BASE + RAM_SIZE - IAP_RAM_SIZE:
                faults.append(f"the initial stack pointer is 0x{value:08X}, not the top of local SRAM "
                              "below the boot ROM's working words")
        elif not value & 1:
            faults.append(f"vector word {index} (0x{value:08X}) is not a Thumb address")
        elif expected not in functions.get(value & ~1, []):
            faults.append(f"vector word {index} points at {functions.get(value & ~1, ['nothing'])}, "
                          f"not {expected}")

    if elf.symbols.get("_etext", {}).get("value") != elf.load_address(elf.section(".data")):
        faults.append("_etext is not the load address of .data")

    u = usage(elf)
    if u["ram"] > RAM_SIZE:
        faults.append(f"data + bss take {u['ram']} B, more than {RAM_SIZE} B")
    if u["flash"] > FLASH_SIZE:
        faults.append(f"the image takes {u['flash']} B, more than {FLASH_SIZE} B")

    # The .bin is the ELF's loaded bytes at their load addresses, word 7 aside.
    end = 0
    for sec in elf.allocated():
        if sec["type"] == SHT_NOBITS:
            continue
        lma = elf.load_address(sec)
        want = bytearray(elf.contents(sec))
        have = bytearray(image[lma:lma + len(want)])
        end = max(end, lma + len(want))
        if lma <= CHECKSUM_WORD * 4 < lma + len(want):
            at = CHECKSUM_WORD * 4 - lma
            if want[at:at + 4] != b"\0\0\0\0":
                faults.append("vector word 7 of the ELF is not 0")
            want[at:at + 4] = have[at:at + 4] = b"\0\0\0\0"
        if have != want:
            first = next((i for i in range(min(len(have), len(want))) if have[i] != want[i]),
                         min(len(have), len(want)))
            faults.append(f"section {sec['name']}: .bin differs from the ELF at 0x{lma + first:08X}")
    if end != len(image):
        faults.append(f".bin is {len(image)} bytes, the ELF loads {end}")
    return faults


# ------------------------------------------------------------------ stacks
OBJDUMP = os.environ.get("CORVANE_OBJDUMP", "arm-none-eabi-objdump")
# The application's task table: entry, name, stack depth in words, priority.
TASK_TABLE = "_ZN12_GLOBAL__N_1L6kTasksE"
TASK_ENTRY_BYTES = 16
# The kernel's idle task: entry and configMINIMAL_STACK_SIZE words.
IDLE_TASK = ("IDLE", "idle_task", 80)
FAULT_VECTORS = range(2, 7)
KERNEL_VECTORS = (14, 15)  # PendSV, SysTick: the lowest priority
# Calls through a register whose targets are known: caller -> (targets, why).
ASSUMED_TARGETS = {
    "_printf_common": (stack_bound.PASSED_BY_CALLERS, "the output functions its callers pass"),
    "_printf_i": (stack_bound.PASSED_BY_CALLERS, "the output functions its callers pass"),
    "IAP_Call": ([], "the boot ROM's entry, outside the image: up to 128 B of the caller's stack, inside every "
                     "caller's margin"),
    "Utils_delayMs": (["flushFromWait"], "the wait work the event log sets"),
    "join": (["mailDone"], "the outbox's keeper, the event log"),
    "outboxTurn": (["mailMade", "mailDone"], "the outbox's keeper, the event log"),
    "stampFixed": (["mailFixed"], "the outbox's keeper, the event log"),
    "recordStoreAppend": (["live"], "the live test the event log gives the store"),
    "recordStoreForEach": (stack_bound.PASSED_BY_CALLERS, "the visitors its callers pass"),
    "wiflyEmailMessage": (["stampFixed"], "the stamp keeper the outbox sets"),
}
# The start-up code of the C library jumps to the transactional-memory hooks only when
# they are linked.
TM_CLONE_HOOKS = {"deregister_tm_clones": "_ITM_deregisterTMCloneTable",
                  "register_tm_clones": "_ITM_registerTMCloneTable"}


def read_flash(elf, address, size):
    for sec in elf.allocated():
        if sec["type"] != SHT_NOBITS and sec["addr"] <= address < sec["addr"] + sec["size"]:
            at = sec["offset"] + address - sec["addr"]
            return elf.raw[at:at + size]
    raise ImageError(f"0x{address:08X} is in no section of the image")


def c_string(elf, address):
    data = read_flash(elf, address, 64)
    if b"\0" not in data:
        raise ImageError(f"no string at 0x{address:08X}")
    return data[:data.index(b"\0")].decode()


def function_at(functions, address):
    fn = functions.get(address & ~1)
    if fn is None:
        raise ImageError(f"no function at 0x{address & ~1:08X}")
    return fn.name


def constructor_targets(elf, functions):
    """What __libc_init_array calls through its tables."""
    names = []
    for name in (".preinit_array", ".init_array"):
        sec = next((s for s in elf.sections if s["name"] == name), None)
        for address in words(elf.contents(sec), sec["size"] // 4) if sec else []:
            names.append(function_at(functions, address))
    return names


def image_stacks(elf, functions):
    """The stacks of the board image and what runs on each, read from the image."""
    table = elf.symbols.get(TASK_TABLE)
    if table is None or not table["size"] or table["size"] % TASK_ENTRY_BYTES:
        raise ImageError(f"no task table {TASK_TABLE} in the image")
    stacks = []
    data = read_flash(elf, table["value"], table["size"])
    for at in range(0, table["size"], TASK_ENTRY_BYTES):
        entry, name, depth = struct.unpack_from("<IIH", data, at)
        stacks.append(stack_bound.Stack(
            c_string(elf, name), depth * 4,
            [stack_bound.Level([stack_bound.short_name(function_at(functions, entry))])],
            stack_bound.TASK_OVERHEAD))
    idle_name, idle_entry, idle_words = IDLE_TASK
    stacks.append(stack_bound.Stack(idle_name, idle_words * 4, [stack_bound.Level([idle_entry])],
                                    stack_bound.TASK_OVERHEAD))

    vectors = words(elf.contents(elf.section(".isr_vector")), VECTOR_WORDS)
    kernel, device, fault = [], [], []
    for index, value in enumerate(vectors[2:], 2):
        if value:
            group = fault if index in FAULT_VECTORS else kernel if index in KERNEL_VECTORS else device
            name = function_at(functions, value)
            if name not in group:
                group.append(name)
    size = elf.symbols.get("__main_stack_size", {}).get("value")
    if not size:
        raise ImageError("no __main_stack_size in the image")
    frame = stack_bound.EXCEPTION_FRAME
    on_top = [stack_bound.Level(device, frame), stack_bound.Level(fault, frame)]
    reset = function_at(functions, vectors[1])
    stacks.append(stack_bound.Stack("main (start-up)", size, [stack_bound.Level([reset])] + on_top))
    stacks.append(stack_bound.Stack("main (handlers)", size, [stack_bound.Level(kernel)] + on_top))
    return stacks


def stacks(elf_path, su_dir=None):
    listing = subprocess.run([OBJDUMP, "-d", "-C", elf_path], check=True, capture_output=True,
                             text=True).stdout
    functions = stack_bound.parse_disassembly(listing)
    if su_dir is not None:
        entries = stack_bound.read_su_dir(su_dir)
        if not entries:
            raise ImageError(f"no .su files under {su_dir}")
        stack_bound.apply_su(functions, entries)
    elf = Elf32(elf_path)
    assumed = dict(ASSUMED_TARGETS)
    for caller, hook in TM_CLONE_HOOKS.items():
        if not elf.symbols.get(hook, {}).get("value"):
            assumed[caller] = ([], f"it jumps only to {hook}, which is not linked")
    assumed["__libc_init_array"] = (constructor_targets(elf, functions), "its constructor tables")
    graph = stack_bound.CallGraph(functions, assumed)
    image = image_stacks(elf, functions)
    tasks = ", ".join(f"{s.name} at {s.levels[0].roots[0]}" for s in image if s.overhead)
    graph.note("assumed", f"the kernel enters each task through its entry pointer: {tasks}")
    try:
        failures = stack_bound.report(graph, image)
    except LookupError as e:
        raise ImageError(str(e)) from e
    for failure in failures:
        print(f"error: {failure}", file=sys.stderr)
    return 1 if failures else 0


def main(argv):
    if argv[1:] in (["--help"], ["-h"]):
        print(__doc__)
        return 0
    try:
        if len(argv) == 3 and argv[1] == "checksum":
            write_checksum(argv[2])
            return 0
        if len(argv) == 3 and argv[1] == "budget":
            return budget(argv[2])
        if len(argv) in (3, 4) and argv[1] == "stacks":
            return stacks(*argv[2:])
        if len(argv) == 4 and argv[1] == "check":
            missing = [p for p in argv[2:] if not os.path.exists(p)]
            if missing:
                print(f"skipped: the board image is not built ({', '.join(missing)} missing); "
                      "build it with the lpc1768 preset")
                return SKIP
            faults = check(argv[2], argv[3])
            for fault in faults:
                print(f"FAIL: {fault}")
            if not faults:
                print(f"image checks passed: {argv[2]}, {argv[3]}")
            return 1 if faults else 0
    except (ImageError, OSError, struct.error, subprocess.CalledProcessError) as e:
        print(f"error: {e}", file=sys.stderr)
        return 2
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
