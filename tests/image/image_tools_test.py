"""Tests of the image helpers on small synthetic images, or with --board on the built
board image (exit 77 when it has not been built).

Usage: python3 image_tools_test.py PATH/lpc_image.py [--board BUILD_DIR]
"""

import contextlib
import io
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest

TOOL_PATH = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), "..", "..", "tools", "lpc_image.py")
BOARD_DIR = None
if len(sys.argv) > 2 and sys.argv[1] == "--board":
    BOARD_DIR = sys.argv[2]
    del sys.argv[1:3]
sys.path.insert(0, os.path.dirname(os.path.abspath(TOOL_PATH)))
import lpc_image as tool  # noqa: E402
import stack_bound  # noqa: E402

SHT_PROGBITS, SHT_SYMTAB, SHT_STRTAB, SHT_NOBITS = 1, 2, 3, 8
A, W, X = 0x2, 0x1, 0x4
STT_NOTYPE, STT_OBJECT, STT_FUNC = 0, 1, 2


class Section:
    def __init__(self, name, addr, data=b"", flags=A, nobits_size=None, lma=None):
        self.name, self.addr, self.data, self.flags = name, addr, bytes(data), flags
        self.nobits_size = nobits_size
        self.lma = addr if lma is None else lma

    @property
    def size(self):
        return self.nobits_size if self.nobits_size is not None else len(self.data)


def handler_addresses():
    names = sorted({n for n in tool.EXPECTED_VECTORS[1:] if n})
    return {name: 0x300 + 8 * i for i, name in enumerate(names)}


class Image:
    """A board image as the linker would lay it out, and its .bin."""

    def __init__(self):
        self.functions = handler_addresses()
        self.vectors = [0x10007FE0]
        for name in tool.EXPECTED_VECTORS[1:]:
            self.vectors.append(self.functions[name] | 1 if name else 0)
        self.crp = 0xFFFFFFFF
        self.text = bytes(range(256))
        self.data = b"initial values!!"
        self.data_lma = 0x400
        self.bss_size = 0x100
        self.etext = None

    def sections(self):
        return [
            Section(".isr_vector", 0, struct.pack("<51I", *self.vectors)),
            Section(".crp", 0x2FC, struct.pack("<I", self.crp)),
            Section(".text", 0x300, self.text, A | X),
            Section(".data", 0x10000000, self.data, A | W, lma=self.data_lma),
            Section(".bss", 0x10000000 + len(self.data), flags=A | W, nobits_size=self.bss_size),
        ]

    def symbols(self):
        syms = [(name, address | 1, 4, STT_FUNC) for name, address in self.functions.items()]
        syms += [("g_pfnVectors", 0, 51 * 4, STT_OBJECT), ("_vStackTop", 0x10007FE0, 0, STT_NOTYPE),
                 ("_etext", self.data_lma if self.etext is None else self.etext, 0, STT_NOTYPE)]
        return syms

    def elf(self):
        sections = self.sections()
        shstr, strtab = bytearray(b"\0"), bytearray(b"\0")

        def name_in(table, name):
            table.extend(name.encode() + b"\0")
            return len(table) - len(name) - 1

        symtab = bytearray(16)
        for name, value, size, kind in self.symbols():
            symtab += struct.pack("<IIIBBH", name_in(strtab, name), value, size, 0x10 | kind, 0, 1)

        phnum = len(sections)
        offset = 52 + 32 * phnum
        body = bytearray()
        headers, phdrs = [], []
        for sec in sections:
            nobits = sec.nobits_size is not None
            at = offset + len(body)
            body += sec.data
            headers.append((name_in(shstr, sec.name), SHT_NOBITS if nobits else SHT_PROGBITS,
                            sec.flags, sec.addr, at, sec.size, 0, 0, 4, 0))
            phdrs.append(struct.pack("<8I", 1, at, sec.addr, sec.lma, 0 if nobits else sec.size,
                                     sec.size, 6, 4))
        for name, stype, data, link in ((".symtab", SHT_SYMTAB, symtab, len(sections) + 2),
                                        (".strtab", SHT_STRTAB, strtab, 0),
                                        (".shstrtab", SHT_STRTAB, None, 0)):
            name_index = name_in(shstr, name)
            data = shstr if data is None else data
            headers.append((name_index, stype, 0, 0, offset + len(body), len(data), link, 0, 1,
                            16 if stype == SHT_SYMTAB else 0))
            body += data
        shoff = offset + len(body)
        head = b"\x7fELF\x01\x01\x01" + bytes(9) + struct.pack(
            "<HHIIIIIHHHHHH", 2, 40, 1, self.functions["ResetISR"] | 1, 52, shoff, 0, 52, 32,
            phnum, 40, len(headers) + 1, len(headers))
        out = bytearray(head) + b"".join(phdrs) + body
        out += bytes(40) + b"".join(struct.pack("<10I", *h) for h in headers)
        return bytes(out)

    def bin(self):
        """objcopy -O binary --gap-fill 0xFF, then the checksum."""
        loaded = [s for s in self.sections() if s.nobits_size is None]
        end = max(s.lma + s.size for s in loaded)
        image = bytearray(b"\xff" * end)
        for s in loaded:
            image[s.lma:s.lma + s.size] = s.data
        checksum = tool.boot_checksum(struct.unpack_from("<7I", image))
        image[28:32] = struct.pack("<I", checksum)
        return image


class Files:
    def __init__(self, test):
        self.dir = tempfile.TemporaryDirectory()
        test.addCleanup(self.dir.cleanup)

    def write(self, name, data):
        path = os.path.join(self.dir.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path


def quiet(fn, *args):
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        return fn(*args)


class Checksum(unittest.TestCase):
    def test_first_eight_words_sum_to_zero_and_nothing_else_changes(self):
        files = Files(self)
        for head in ([0x10008000, 0xD1, 0xCD, 0x131, 0x135, 0x139, 0x13D],
                     [0xFFFFFFFF] * 7, [0] * 7, [0x80000000, 0x80000000, 1, 0, 0, 0, 0]):
            with self.subTest(head=head):
                original = struct.pack("<7I", *head) + b"\x12\x34\x56\x78" + bytes(range(200))
                path = files.write("image.bin", original)
                quiet(tool.write_checksum, path)
                with open(path, "rb") as f:
                    patched = f.read()
                self.assertEqual(sum(struct.unpack_from("<8I", patched)) & 0xFFFFFFFF, 0)
                self.assertEqual(patched[:28], original[:28])
                self.assertEqual(patched[32:], original[32:])

    def test_refuses_a_file_shorter_than_eight_words(self):
        path = Files(self).write("short.bin", bytes(31))
        self.assertEqual(quiet(tool.main, ["lpc_image.py", "checksum", path]), 2)


class Budget(unittest.TestCase):
    def run_budget(self, image):
        path = Files(self).write("image.elf", image.elf())
        return quiet(tool.main, ["lpc_image.py", "budget", path])

    def test_ram_limit_is_inclusive(self):
        for bss, expected in ((32 * 1024 - 16, 0), (32 * 1024 - 15, 1)):
            with self.subTest(bss=bss):
                image = Image()
                image.bss_size = bss  # .data takes the other 16 bytes
                self.assertEqual(self.run_budget(image), expected)

    def test_flash_limit_counts_the_initial_data_image(self):
        for text_size, expected in ((512 * 1024 - 0x300 - 16, 0), (512 * 1024 - 0x300 - 12, 1)):
            with self.subTest(text_size=text_size):
                image = Image()
                image.text = bytes(text_size)
                image.data_lma = 0x300 + text_size  # the 16 bytes of .data follow the code
                self.assertEqual(self.run_budget(image), expected)

    def test_report_gives_text_data_and_bss(self):
        image = Image()
        path = Files(self).write("image.elf", image.elf())
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            tool.budget(path)
        self.assertIn(f"text {51 * 4 + 4 + 256} B, data 16 B, bss 256 B", out.getvalue())
        self.assertIn(f"RAM       272 B of 32768 B", out.getvalue())


class Check(unittest.TestCase):
    def faults(self, image, bin_image=None):
        files = Files(self)
        elf = files.write("Corvane.elf", image.elf())
        binary = files.write("Corvane.bin", image.bin() if bin_image is None else bin_image)
        return tool.check(elf, binary)

    def test_a_correct_image_passes(self):
        self.assertEqual(self.faults(Image()), [])

    def test_each_fault_is_found(self):
        def vector(index, value):
            def change(image):
                image.vectors[index] = value
            return change

        def attribute(name, value):
            return lambda image: setattr(image, name, value)

        h = handler_addresses()
        cases = [
            ("UART0 bound to the default handler", vector(16 + 5, h["IntDefaultHandler"] | 1),
             "vector word 21"),
            ("EINT2 bound to EINT1", vector(16 + 20, h["EINT1_IRQHandler"] | 1), "vector word 36"),
            ("SysTick bound to PendSV", vector(15, h["xPortPendSVHandler"] | 1), "vector word 15"),
            ("handler without the Thumb bit", vector(1, h["ResetISR"]), "not a Thumb address"),
            ("reserved word used", vector(13, h["IntDefaultHandler"] | 1), "reserved vector word 13"),
            ("checksum word set in the ELF", vector(7, 0x1234), "word 7 of the ELF"),
            ("stack pointer below the top", vector(0, 0x10007FD8), "initial stack pointer"),
            ("stack pointer in the ROM's working words", vector(0, 0x10008000), "initial stack pointer"),
            ("CRP1", attribute("crp", 0x12345678), "CRP1"),
            ("CRP2", attribute("crp", 0x87654321), "CRP2"),
            ("CRP3", attribute("crp", 0x43218765), "CRP3"),
            ("_etext elsewhere", attribute("etext", 0x404), "_etext"),
            ("static data beyond SRAM", attribute("bss_size", 32 * 1024), "data + bss"),
        ]
        for name, change, expected in cases:
            with self.subTest(name):
                image = Image()
                change(image)
                faults = self.faults(image)
                self.assertTrue(any(expected in f for f in faults), faults)

    def test_bin_faults_are_found(self):
        def flip(offset):
            def change(data):
                data[offset] ^= 1
            return change

        cases = [
            ("checksum off by one", flip(28), "sum of .bin words 0-7"),
            ("a code byte differs", flip(0x310), ".text: .bin differs"),
            ("a data byte differs", flip(0x405), ".data: .bin differs"),
            ("a trailing byte", lambda data: data.extend(b"\xff"), "the ELF loads"),
        ]
        for name, change, expected in cases:
            with self.subTest(name):
                image = Image()
                data = image.bin()
                change(data)
                faults = self.faults(image, bytes(data))
                self.assertTrue(any(expected in f for f in faults), faults)

    def test_skips_when_the_image_is_not_built(self):
        files = Files(self)
        elf = files.write("Corvane.elf", Image().elf())
        missing = os.path.join(files.dir.name, "Corvane.bin")
        self.assertEqual(quiet(tool.main, ["lpc_image.py", "check", elf, missing]), tool.SKIP)

    def test_fails_through_the_command_line(self):
        files = Files(self)
        image = Image()
        image.crp = 0x12345678
        elf = files.write("Corvane.elf", image.elf())
        binary = files.write("Corvane.bin", image.bin())
        self.assertEqual(quiet(tool.main, ["lpc_image.py", "check", elf, binary]), 1)


def listing(functions):
    """An `objdump -d -C` listing of functions given as (name, [(mnemonic, operands)]);
    `<name>` in operands becomes that function's address, `<name+N>` an address in it, and
    `=name` its Thumb address as a literal word, `&name` its plain address."""
    def width(mnemonic):
        wide = ("bl", "b.w", "bne.w", "stmdb", "subw", "str.w", "strd", ".word")
        return 4 if mnemonic.startswith(wide) else 2

    starts, at = {}, 0x1000
    for name, code in functions:
        starts[name] = at
        at += sum(width(mnemonic) for mnemonic, _ in code) + 4

    def resolve(match):
        name, offset = match.group(1), int(match.group(2) or 0)
        return f"{starts[name] + offset:x} <{name}{f'+0x{offset:x}' if offset else ''}>"

    lines = ["", "Disassembly of section .text:", ""]
    for name, code in functions:
        lines.append(f"{starts[name]:08x} <{name}>:")
        at = starts[name]
        for mnemonic, operands in code:
            operands = re.sub(r"<([^<>+]+)(?:\+(\d+))?>", resolve, operands)
            operands = re.sub(r"^([=&])(\w+)$", lambda m: f"0x{starts[m.group(2)] | (m.group(1) == '='):08x}",
                              operands)
            code_bytes = "f000 f800" if width(mnemonic) == 4 else "bf00"
            lines.append(f"{at:8x}:\t{code_bytes}      \t{mnemonic}\t{operands}")
            at += width(mnemonic)
        lines.append("")
    return "\n".join(lines)


def graph_of(functions, su="", assumed=None):
    parsed = stack_bound.parse_disassembly(listing(functions))
    stack_bound.apply_su(parsed, stack_bound.parse_su(su))
    return stack_bound.CallGraph(parsed, assumed or {})


def one_task(root, size=4096):
    return stack_bound.Stack("task", size, [stack_bound.Level([root])])


def bounds(graph, stacks):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        failures = stack_bound.report(graph, stacks)
    return failures, out.getvalue()


class StackFrames(unittest.TestCase):
    def test_each_way_code_makes_its_frame(self):
        cases = [
            ("push", [("push", "{r4, lr}")], 8),
            ("push of a range", [("push", "{r4-r7, lr}")], 20),
            ("stmdb", [("stmdb", "sp!, {r4, r5, r6, r7, r8, r9, sl, fp, lr}")], 36),
            ("stmdb on another register", [("stmdb", "r0!, {r4, r5, r6, r7, r8, r9, sl, fp}")], 0),
            ("single register pre-decrement", [("str.w", "lr, [sp, #-4]!")], 4),
            ("register pair pre-decrement", [("strd", "r4, r5, [sp, #-8]!")], 8),
            ("sub sp", [("push", "{r4, lr}"), ("sub", "sp, #116\t@ 0x74")], 124),
            ("subw", [("subw", "sp, sp, #1044\t@ 0x414")], 1044),
            ("pops and adds do not count", [("push", "{r3, lr}"), ("add", "sp, #8"),
                                            ("pop", "{r3, pc}")], 8),
            ("variadic spill and frame", [("push", "{r0, r1, r2, r3}"), ("push", "{r4, lr}")], 24),
        ]
        for name, code, frame in cases:
            with self.subTest(name):
                graph = graph_of([("f", code + [("bx", "lr")])])
                self.assertEqual(graph.by_name["f"].frame, frame)
                self.assertEqual(graph.notes, {})

    def test_the_larger_of_compiler_and_code_counts(self):
        su = ("/src/a.cpp:3:6:void {anonymous}::serve(Uart*, const PortState&) "
              "[with Uart = LPC_UART_TypeDef]\t48\tstatic\n"
              "/src/port.cpp:9:29:void xPortPendSVHandler()\t0\tstatic\n")
        graph = graph_of([
            ("void (anonymous namespace)::serve<LPC_UART_TypeDef>(LPC_UART_TypeDef*, "
             "(anonymous namespace)::PortState const&)", [("push", "{r4, lr}"), ("bx", "lr")]),
            ("xPortPendSVHandler", [("stmdb", "sp!, {r3, lr}"), ("bx", "lr")]),
        ], su)
        self.assertEqual(graph.by_name["serve"].frame, 48)  # the compiler knows better
        self.assertEqual(graph.by_name["xPortPendSVHandler"].frame, 8)  # naked: 0 in the .su

    def test_names_of_symbols_and_su_entries_meet(self):
        cases = [
            ("memset", "memset"),
            ("long int xTaskGenericCreate(pdTASK_CODE, const signed char*)", "xTaskGenericCreate"),
            ("xTaskGenericCreate(void (*)(void*), signed char const*)", "xTaskGenericCreate"),
            ("(anonymous namespace)::lineEnd(char const*, unsigned int, unsigned int&) "
             "[clone .constprop.0]", "lineEnd"),
            ("LPC_GPIO_TypeDef* {anonymous}::gpio_port(uint32_t)", "gpio_port"),
            ("bool wifly::{anonymous}::putLine(const char*)", "wifly::putLine"),
            ("wifly::(anonymous namespace)::putLine(char const*)", "wifly::putLine"),
        ]
        for name, key in cases:
            with self.subTest(name):
                self.assertEqual(stack_bound.short_name(name), key)

    def test_su_lines(self):
        su = ("/src/x.cpp:4:6:void f()\t16\tstatic\n"
              "/src/x.cpp:9:6:void g(int)\t32\tdynamic\n"
              "/src/x.cpp:12:6:void h()\t40\tdynamic,bounded\n"
              "/src/x.cpp:20:15:)\t12\tstatic\n"
              "/src/x.cpp:30:8:constprop(const char*, size_t)\t12\tstatic\n")
        self.assertEqual(stack_bound.parse_su(su), [("f", 16, False), ("g", 32, True),
                                                   ("h", 40, False), ("", 12, False), ("", 12, False)])


class StackPaths(unittest.TestCase):
    def test_the_deepest_path_is_the_bound(self):
        graph = graph_of([
            ("entry", [("push", "{r4, lr}"), ("bl", "<shallow>"), ("bl", "<deep>"), ("bl", "<shallow>"),
                       ("pop", "{r4, pc}")]),
            ("shallow", [("push", "{r4, lr}"), ("sub", "sp, #64"), ("bx", "lr")]),
            ("deep", [("push", "{r3, lr}"), ("bl", "<leaf>"), ("pop", "{r3, pc}")]),
            ("leaf", [("sub", "sp, #200"), ("bx", "lr")]),
        ])
        self.assertEqual(graph.bound(one_task("entry")), (8 + 8 + 200, "entry > deep > leaf"))

    def test_a_tail_call_is_followed_and_a_local_branch_is_not(self):
        graph = graph_of([
            ("entry", [("push", "{r4, lr}"), ("b.n", "<entry+2>"), ("cbz", "r0, <entry+8>"),
                       ("pop", "{r4, lr}"), ("b.w", "<big>")]),
            ("conditional", [("bne.w", "<big>"), ("bx", "lr")]),
            ("big", [("sub", "sp, #400"), ("bx", "lr")]),
        ])
        self.assertEqual(graph.bound(one_task("entry")), (8 + 400, "entry > big"))
        self.assertEqual(graph.bound(one_task("conditional")), (400, "conditional > big"))

    def test_recursion_is_reported_and_counted_once(self):
        graph = graph_of([
            ("entry", [("push", "{r4, lr}"), ("bl", "<a>"), ("pop", "{r4, pc}")]),
            ("a", [("push", "{r4, lr}"), ("bl", "<b>"), ("pop", "{r4, pc}")]),
            ("b", [("push", "{r4, r5, r6, lr}"), ("bl", "<a>"), ("bl", "<b>"), ("pop", "{r4, r5, r6, pc}")]),
        ])
        failures, out = bounds(graph, [one_task("entry")])
        self.assertEqual(failures, [])
        self.assertIn("   32 B of  4096 B  entry > a > b\n", out)
        self.assertIn("not bounded: recursion a > b > a: the cycle counted once", out)
        self.assertIn("not bounded: recursion b > b", out)

    def test_a_cycle_entered_elsewhere_counts_the_whole_cycle(self):
        # Found first from `a`, the rest of the cycle is cut short at the call back to `a`;
        # entered again at another function it must count `a` and what `a` calls.
        big = ("big", [("sub", "sp, #100"), ("bx", "lr")])
        cases = [
            ("two functions", [
                ("entry", [("bl", "<a>"), ("bl", "<b>"), ("bx", "lr")]),
                ("a", [("push", "{r4, lr}"), ("bl", "<b>"), ("bl", "<big>"), ("pop", "{r4, pc}")]),
                ("b", [("push", "{r4, r5, r6, lr}"), ("bl", "<a>"), ("pop", "{r4, r5, r6, pc}")]), big],
             (16 + 8 + 100, "entry > b > a > big")),
            ("three functions", [
                ("entry", [("bl", "<a>"), ("bl", "<c>"), ("bx", "lr")]),
                ("a", [("push", "{r4, lr}"), ("bl", "<c>"), ("bl", "<big>"), ("pop", "{r4, pc}")]),
                ("c", [("push", "{r3, lr}"), ("bl", "<b>"), ("pop", "{r3, pc}")]),
                ("b", [("push", "{r4, r5, r6, lr}"), ("bl", "<a>"), ("pop", "{r4, r5, r6, pc}")]), big],
             (8 + 16 + 8 + 100, "entry > c > b > a > big")),
        ]
        for name, functions, expected in cases:
            with self.subTest(name):
                self.assertEqual(graph_of(functions).bound(one_task("entry")), expected)

    def test_a_call_through_a_register_is_reported(self):
        functions = [
            ("dispatch", [("push", "{r4, lr}"), ("blx", "r3"), ("pop", "{r4, pc}")]),
            ("handler", [("sub", "sp, #96"), ("bx", "lr")]),
            ("jump", [("bx", "r2")]),
        ]
        cases = [
            ("unknown targets", {}, 8, "not bounded: dispatch calls through a register (blx r3): "
             "its targets are unknown"),
            ("known targets", {"dispatch": (["handler"], "the only handler")}, 8 + 96,
             "assumed: dispatch calls through a register (blx r3): handler, the only handler"),
            ("assumed target missing", {"dispatch": (["gone"], "")}, 8,
             "not bounded: dispatch calls through a register (blx r3): the assumed targets gone"),
        ]
        for name, assumed, bound, expected in cases:
            with self.subTest(name):
                graph = graph_of(functions, assumed=assumed)
                failures, out = bounds(graph, [one_task("dispatch")])
                self.assertIn(f"{bound:5d} B of", out)
                self.assertIn(expected, out)

    def test_the_function_pointers_callers_pass_are_the_targets(self):
        assumed = {"format": (stack_bound.PASSED_BY_CALLERS, "the output functions its callers pass")}
        functions = [
            ("format", [("push", "{r4, lr}"), ("blx", "r3"), ("pop", "{r4, pc}")]),
            ("passes_on", [("push", "{r4, lr}"), ("bl", "<format>"), ("pop", "{r4, pc}")]),
            ("to_string", [("push", "{r4, lr}"), ("bl", "<passes_on>"), ("pop", "{r4, pc}"),
                           (".word", "=small_sink"), (".word", "&passes_on")]),
            ("to_file", [("push", "{r4, lr}"), ("bl", "<format>"), ("pop", "{r4, pc}"),
                         (".word", "=big_sink"), (".word", "&small_sink")]),
            ("small_sink", [("push", "{r4, lr}"), ("bx", "lr")]),
            ("big_sink", [("sub", "sp, #300"), ("bx", "lr")]),
        ]
        graph = graph_of(functions, assumed=assumed)
        _, out = bounds(graph, [one_task("to_string")])
        self.assertIn(f"{8 * 3 + 300:5d} B of  4096 B  to_string > passes_on > format > big_sink", out)
        self.assertIn("assumed: format calls through a register (blx r3): big_sink, small_sink, the "
                      "output functions its callers pass", out)
        _, out = bounds(graph_of(functions[:2] + functions[4:], assumed=assumed), [one_task("passes_on")])
        self.assertIn("not bounded: format calls through a register (blx r3): its targets are unknown "
                      "(the output functions its callers pass; none found)", out)

    def test_a_linker_veneer_is_followed_to_its_target(self):
        graph = graph_of([
            ("entry", [("push", "{r4, lr}"), ("bl", "<__in_sram_veneer>"), ("pop", "{r4, pc}")]),
            ("__in_sram_veneer", [("ldr.w", "pc, [pc]"), (".word", "=in_sram")]),
            ("in_sram", [("sub", "sp, #120"), ("bx", "lr")]),
        ])
        failures, out = bounds(graph, [one_task("entry")])
        self.assertIn(f"{8 + 120:5d} B of  4096 B  entry > __in_sram_veneer > in_sram", out)
        self.assertNotIn("not bounded", out)

    def test_which_instructions_jump_through_a_register(self):
        cases = [("bx", "r2", True), ("bxne", "r2", True), ("blx", "r3", True), ("mov", "pc, r3", True),
                 ("ldr", "pc, [r3, #4]", True), ("bx", "lr", False), ("mov", "pc, lr", False),
                 ("pop", "{r4, pc}", False), ("ldr.w", "pc, [sp], #4", False)]
        for mnemonic, operands, indirect in cases:
            with self.subTest(f"{mnemonic} {operands}"):
                _, out = bounds(graph_of([("f", [("push", "{r4, lr}"), (mnemonic, operands)])]),
                                [one_task("f")])
                self.assertEqual(f"not bounded: f calls through a register ({mnemonic} {operands})" in out,
                                 indirect, out)

    def test_a_frame_of_run_time_size_is_reported(self):
        cases = [
            ("code", [("push", "{r4, r7, lr}"), ("sub", "sp, r3"), ("bx", "lr")], "",
             "(sub sp, r3): its fixed 12 B counted"),
            ("compiler", [("push", "{r4, lr}"), ("bx", "lr")], "/s/f.c:1:6:void f()\t16\tdynamic\n",
             "(the compiler reports a dynamic frame): its fixed 16 B counted"),
        ]
        for name, code, su, expected in cases:
            with self.subTest(name):
                _, out = bounds(graph_of([("f", code)], su), [one_task("f")])
                self.assertIn(f"not bounded: f moves sp by a run-time amount {expected}", out)
        _, out = bounds(graph_of([("f", [("bx", "lr")])], "/s/f.c:1:6:void f()\t16\tdynamic,bounded\n"),
                        [one_task("f")])
        self.assertNotIn("not bounded", out)

    def test_a_bound_over_its_stack_fails(self):
        graph = graph_of([("entry", [("sub", "sp, #256"), ("bx", "lr")])])
        for size, overhead, expected in ((256, 0, []), (255, 0, ["stack task: the bound 256 B exceeds its 255 B"]),
                                         (300, 68, ["stack task: the bound 324 B exceeds its 300 B"])):
            with self.subTest(size=size, overhead=overhead):
                stack = stack_bound.Stack("task", size, [stack_bound.Level(["entry"])], overhead)
                self.assertEqual(bounds(graph, [stack])[0], expected)

    def test_handlers_stack_one_per_level_with_their_frames(self):
        graph = graph_of([
            ("SysTick", [("push", "{r3, lr}"), ("bl", "<tick>"), ("pop", "{r3, pc}")]),
            ("PendSV", [("stmdb", "sp!, {r3, lr}"), ("bx", "lr")]),
            ("tick", [("sub", "sp, #40"), ("bx", "lr")]),
            ("UART", [("push", "{r4, lr}"), ("bx", "lr")]),
            ("EINT", [("push", "{r4, r5, r6, lr}"), ("bx", "lr")]),
            ("HardFault", [("b.n", "<HardFault>")]),
        ])
        frame = stack_bound.EXCEPTION_FRAME
        stack = stack_bound.Stack("main", 2048, [
            stack_bound.Level(["PendSV", "SysTick"]),
            stack_bound.Level(["UART", "EINT"], frame),
            stack_bound.Level(["HardFault"], frame)])
        self.assertEqual(graph.bound(stack), (48 + frame + 16 + frame, "SysTick > tick | EINT | HardFault"))

    def test_a_missing_root_is_an_error(self):
        with self.assertRaises(LookupError):
            graph_of([("f", [("bx", "lr")])]).bound(one_task("g"))


class BoardImageStacks(unittest.TestCase):
    """The built board image of the lpc1768 preset."""

    def setUp(self):
        self.elf = os.path.join(BOARD_DIR, "Corvane.elf")

    def run_stacks(self):
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = tool.main(["lpc_image.py", "stacks", self.elf, BOARD_DIR])
        return status, out.getvalue(), err.getvalue()

    def test_every_bound_is_below_its_stack_and_starts_at_its_entry(self):
        status, out, err = self.run_stacks()
        self.assertEqual(status, 0, out + err)
        lines = {}
        for line in out.splitlines():
            found = re.match(r"^  (.+?) +(\d+) B of +(\d+) B  (.*)$", line)
            if found:
                lines[found.group(1)] = (int(found.group(2)), int(found.group(3)), found.group(4))
        entries = {"CheckPeripherals": ("checkPeripherals", 4096), "accessControl": ("accessControl", 4096),
                   "mail": ("mailService", 4096),
                   "IDLE": ("idle_task", 320), "main (start-up)": ("ResetISR", 2048),
                   "main (handlers)": ("xPort", 2048)}
        self.assertEqual(set(lines), set(entries))
        for name, (entry, size) in entries.items():
            with self.subTest(name):
                bound, got_size, path = lines[name]
                self.assertEqual(got_size, size)
                self.assertLess(bound, size)
                self.assertTrue(path.startswith(entry), path)
                if name in ("CheckPeripherals", "accessControl", "IDLE"):
                    self.assertGreater(bound, stack_bound.TASK_OVERHEAD)
        # The start-up formats text through newlib (a console line, an event's line), with a
        # device handler on top.
        self.assertIn("sniprintf > _svfiprintf_r", lines["main (start-up)"][2])
        self.assertEqual(lines["main (handlers)"][2].count(" | "), 2)
        # Every call through a register has its known targets; nothing is left unbounded.
        self.assertNotIn("not bounded", out)
        for caller, target in (("__libc_init_array", "frame_dummy"), ("_printf_common", "__ssputs_r"),
                               ("_printf_i", "__ssputs_r")):
            self.assertRegex(out, f"assumed: {caller} calls through a register \\([^)]*\\): {target},")

    def test_the_compiler_frames_are_read(self):
        entries = stack_bound.read_su_dir(BOARD_DIR)
        listing = subprocess.run([tool.OBJDUMP, "-d", "-C", self.elf], check=True, capture_output=True,
                                 text=True).stdout
        functions = stack_bound.parse_disassembly(listing)
        matched = stack_bound.apply_su(functions, entries)
        firmware = {key for key, _, _ in entries if key}
        in_image = {stack_bound.short_name(f.name) for f in functions.values()} & firmware
        self.assertGreater(len(in_image), 50)
        self.assertGreaterEqual(matched, len(in_image))

    def test_the_idle_stack_is_the_kernel_configuration(self):
        config = os.path.join(os.path.dirname(TOOL_PATH), "..", "platform", "FreeRTOSConfig.h")
        with open(config) as f:
            words = re.search(r"configMINIMAL_STACK_SIZE \(\(unsigned short\)(\d+)\)", f.read())
        self.assertEqual(int(words.group(1)), tool.IDLE_TASK[2])

    def test_a_stack_smaller_than_its_bound_fails_the_command(self):
        name, entry, _ = tool.IDLE_TASK
        original = tool.IDLE_TASK
        tool.IDLE_TASK = (name, entry, 16)
        self.addCleanup(setattr, tool, "IDLE_TASK", original)
        status, _, err = self.run_stacks()
        self.assertEqual(status, 1)
        self.assertIn("stack IDLE: the bound", err)
        self.assertIn("exceeds its 64 B", err)


if __name__ == "__main__":
    if BOARD_DIR is None:
        del BoardImageStacks
    elif not os.path.exists(os.path.join(BOARD_DIR, "Corvane.elf")):
        print(f"skipped: the board image is not built in {BOARD_DIR}; build it with the lpc1768 preset")
        sys.exit(tool.SKIP)
    else:
        unittest.main(defaultTest="BoardImageStacks")
    unittest.main()
