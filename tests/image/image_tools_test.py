"""Tests of the image helpers on small synthetic images.

Usage: python3 image_tools_test.py PATH/lpc_image.py
"""

import contextlib
import io
import os
import struct
import sys
import tempfile
import unittest

TOOL_PATH = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), "..", "..", "tools", "lpc_image.py")
sys.path.insert(0, os.path.dirname(os.path.abspath(TOOL_PATH)))
import lpc_image as tool  # noqa: E402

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
        self.vectors = [0x10008000]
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
        syms += [("g_pfnVectors", 0, 51 * 4, STT_OBJECT), ("_vStackTop", 0x10008000, 0, STT_NOTYPE),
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
            ("stack pointer below the top", vector(0, 0x10007FE0), "initial stack pointer"),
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


if __name__ == "__main__":
    unittest.main()
