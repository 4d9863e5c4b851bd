"""The linker script keeps the image out of the record store's sectors: images of chosen sizes
are linked with it by the cross toolchain (exit 77 when it is not installed).

Usage: python3 store_sectors_test.py ARM_GCC PATH/LPC1768.ld
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

GCC = sys.argv.pop(1) if len(sys.argv) > 1 else "arm-none-eabi-gcc"
SCRIPT = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), "..", "..", "platform", "LPC1768.ld")

STORE_START, STORE_END = 0x40000, 0x80000
REFUSAL = "the image runs into the record store's sectors"

# The least an image needs for the script: the vector table, the reset handler, then code
# and initialised data of the sizes asked (multiples of four).
IMAGE = """
  .syntax unified
  .thumb
  .section .isr_vector,"a"
  .global g_pfnVectors
g_pfnVectors:
  .word 0x10008000
  .word ResetISR
  .space 49 * 4
  .text
  .global ResetISR
  .thumb_func
ResetISR:
  b ResetISR
  .balign 4
  .space CODE_BYTES
  .data
  .space DATA_BYTES
"""


def nm_of(gcc):
    return os.path.join(os.path.dirname(gcc), os.path.basename(gcc).replace("gcc", "nm"))


class StoreSectors(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.source = os.path.join(self.folder, "image.S")
        with open(self.source, "w") as out:
            out.write(IMAGE)

    def tearDown(self):
        shutil.rmtree(self.folder)

    def link(self, code, data):
        """Links an image; returns (its symbols or None, the linker's messages)."""
        elf = os.path.join(self.folder, "image.elf")
        run = subprocess.run([GCC, "-mcpu=cortex-m3", "-mthumb", "-nostdlib", "-x", "assembler-with-cpp",
                              f"-DCODE_BYTES={code}", f"-DDATA_BYTES={data}", self.source, "-T", SCRIPT,
                              "-o", elf], capture_output=True, text=True)
        if run.returncode != 0:
            return None, run.stderr
        listing = subprocess.run([nm_of(GCC), elf], capture_output=True, text=True, check=True).stdout
        symbols = {m.group(2): int(m.group(1), 16) for m in re.finditer(r"^([0-9a-f]+) \w (\S+)$", listing, re.M)}
        return symbols, run.stderr

    def image_end(self, code, data):
        symbols, messages = self.link(code, data)
        self.assertIsNotNone(symbols, messages)
        return symbols["_etext"] + data

    def test_the_store_is_the_top_256_kib_of_flash(self):
        symbols, messages = self.link(1024, 64)
        self.assertIsNotNone(symbols, messages)
        self.assertEqual(symbols["_record_store_start"], STORE_START)
        self.assertEqual(symbols["_record_store_end"], STORE_END)

    def test_an_image_may_reach_the_store_and_not_one_byte_into_it(self):
        # What the image takes besides its code and data, measured on a small one.
        data = 64
        overhead = self.image_end(1024, data) - 1024 - data
        largest = STORE_START - overhead - data
        self.assertEqual(self.image_end(largest, data), STORE_START)
        cases = [
            ("code one word longer", largest + 4, data),
            ("code that fits, its data's initial values one word too many", largest, data + 4),
            ("code far into the store", largest + 0x10000, data),
        ]
        for name, code, data_bytes in cases:
            with self.subTest(name):
                symbols, messages = self.link(code, data_bytes)
                self.assertIsNone(symbols, "linked")
                self.assertIn(REFUSAL, messages)


if __name__ == "__main__":
    if not shutil.which(GCC):
        print(f"{GCC}: not installed, skipped")
        sys.exit(77)
    unittest.main()
