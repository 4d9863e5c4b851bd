#!/usr/bin/env python3
"""tools/event_log.py on small flash files made here: each event's line, and the store's scan
rules (a torn unit, a compaction without its seal, a sealed one, garbage, a file of the wrong
size)."""

import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, TOOLS)
import event_log  # noqa: E402

STORE_BEGIN = 0x40000  # the linker script's STORE region: sectors 22-29
SECTOR = 0x8000
UNIT = 256
SEAL_UNIT = 127
NONE = 0xFFFFFFFF


def checked(magic, body):
    """A unit: its magic word, its fields, their CRC, the rest blank."""
    words = struct.pack("<I", magic) + body
    return (words + struct.pack("<I", zlib.crc32(words))).ljust(UNIT, b"\xff")


class Flash:
    """A board's flash, the store's sectors written unit by unit as the panel's store would."""

    def __init__(self):
        self.bytes = bytearray(b"\xff" * event_log.FLASH_BYTES)

    def put(self, sector, unit, content):
        at = STORE_BEGIN + sector * SECTOR + unit * UNIT
        self.bytes[at:at + UNIT] = content.ljust(UNIT, b"\xff")

    def header(self, sector, generation, first_sequence=0, copied=NONE):
        self.put(sector, 0, checked(event_log.HEADER_MAGIC, struct.pack("<III", generation, first_sequence, copied)))

    def record(self, sector, unit, sequence, kind=event_log.EVENT_RESTORE, **fields):
        self.put(sector, unit, record_unit(sequence, kind, **fields))

    def seal(self, sector, copied):
        self.put(sector, SEAL_UNIT, checked(event_log.SEAL_MAGIC, struct.pack("<I", copied)))

    def read(self):
        return event_log.read_store(bytes(self.bytes), STORE_BEGIN, 8 * SECTOR)

    def sequences(self):
        return [r["sequence"] for r in self.read()["records"]]


def record_unit(sequence, kind, mail=0xFF, source=0, restarts=0, uptime=0, date=0, detail=0, id_restarts=0,
                id_clock=0, length=24):
    payload = struct.pack("<BBHIIIII", mail, source, restarts, uptime, date, detail, id_restarts, id_clock)
    return checked(event_log.RECORD_MAGIC, struct.pack("<IBBxx", sequence, kind, length) + payload)


def line_of(kind, **fields):
    return event_log.describe(event_log.record_in(record_unit(7, kind, **fields)))


class Lines(unittest.TestCase):
    """Each kind of event in the panel's words, with its number and when it happened."""

    CASES = [
        (dict(kind=1, detail=0), "#7 arranque 0 +0:00:00 Reinicio: encendido"),
        (dict(kind=1, detail=1, restarts=3, uptime=3725), "#7 arranque 3 +1:02:05 Reinicio: watchdog"),
        (dict(kind=1, detail=2), "#7 arranque 0 +0:00:00 Reinicio: bloqueo del procesador"),
        (dict(kind=1, detail=3), "#7 arranque 0 +0:00:00 Reinicio: petición del programa"),
        (dict(kind=1, detail=4), "#7 arranque 0 +0:00:00 Reinicio: botón de reset"),
        (dict(kind=1, detail=5), "#7 arranque 0 +0:00:00 Reinicio: caída de tensión"),
        (dict(kind=1, detail=6), "#7 arranque 0 +0:00:00 Reinicio: desconocida"),
        (dict(kind=1, detail=99), "#7 arranque 0 +0:00:00 Reinicio: desconocida"),
        (dict(kind=2, source=1, date=1766381025), "#7 2025-12-22 05:23:45 Alarma activada: contacto magnético"),
        (dict(kind=2, source=2), "#7 arranque 0 +0:00:00 Alarma activada: volumétrico"),
        (dict(kind=2, source=3), "#7 arranque 0 +0:00:00 Alarma activada: contacto magnético y volumétrico"),
        (dict(kind=3, uptime=100 * 3600 + 59), "#7 arranque 0 +100:00:59 Alarma restablecida"),
        (dict(kind=4, source=4, detail=2400027), "#7 arranque 0 +0:00:00 Armado con la tarjeta 2400027"),
        (dict(kind=4, source=5), "#7 arranque 0 +0:00:00 Armado con el pulsador"),
        (dict(kind=5, source=4, detail=9999999), "#7 arranque 0 +0:00:00 Desarmado con la tarjeta 9999999"),
        (dict(kind=5, source=5), "#7 arranque 0 +0:00:00 Desarmado con el pulsador"),
        (dict(kind=6, mail=6), "#7 arranque 0 +0:00:00 Prueba periódica"),
        (dict(kind=7, mail=0, detail=12), "#7 arranque 0 +0:00:00 E-mail de alarma en envío, evento #12"),
        (dict(kind=7, mail=3, detail=13),
         "#7 arranque 0 +0:00:00 E-mail de restableciemiento de alarma en envío, evento #13"),
        (dict(kind=8, mail=1, source=1, detail=12), "#7 arranque 0 +0:00:00 E-mail de alarma enviado, evento #12"),
        (dict(kind=8, mail=4, source=2, detail=5), "#7 arranque 0 +0:00:00 E-mail de armado rechazado, evento #5"),
        (dict(kind=8, mail=5, source=3, detail=5), "#7 arranque 0 +0:00:00 E-mail de desarmado descartado, evento #5"),
        (dict(kind=8, mail=6, source=1, detail=5),
         "#7 arranque 0 +0:00:00 E-mail de prueba periódica enviado, evento #5"),
        (dict(kind=8, mail=7, source=1, detail=5), "#7 arranque 0 +0:00:00 E-mail de reinicio enviado, evento #5"),
        (dict(kind=9), "#7 arranque 0 +0:00:00 Registro de eventos iniciado de nuevo"),
        (dict(kind=42), "#7 arranque 0 +0:00:00 Evento desconocido 42"),
    ]

    def test_each_event_reads_as_the_panel_words_it(self):
        for fields, expected in self.CASES:
            with self.subTest(expected=expected):
                self.assertEqual(line_of(**fields), expected)


class Scan(unittest.TestCase):
    def test_records_come_in_sequence_order_across_sectors(self):
        flash = Flash()
        flash.header(3, generation=5, first_sequence=126)
        flash.record(3, 1, 126)
        flash.record(3, 2, 127)
        flash.header(0, generation=4, first_sequence=0)
        for u in range(1, SEAL_UNIT):
            flash.record(0, u, u - 1)
        self.assertEqual(flash.sequences(), list(range(128)))
        self.assertEqual(flash.read()["start"], "intact")

    def test_a_torn_unit_is_skipped_and_counted_unreadable(self):
        flash = Flash()
        flash.header(0, generation=0)
        flash.record(0, 1, 0)
        torn = bytearray(record_unit(1, event_log.EVENT_ALARM, source=1))
        torn[20] ^= 0x10  # one bit of the payload did not reach its value
        flash.put(0, 2, bytes(torn))
        flash.record(0, 3, 2)
        store = flash.read()
        self.assertEqual([r["sequence"] for r in store["records"]], [0, 2])
        self.assertEqual(store["unreadable"], 1)

    def test_a_record_longer_than_a_payload_is_no_record(self):
        flash = Flash()
        flash.header(0, generation=0)
        flash.record(0, 1, 0, length=25)
        flash.record(0, 2, 1)
        self.assertEqual(flash.sequences(), [1])

    def test_a_compaction_without_its_seal_is_ignored(self):
        flash = Flash()
        flash.header(0, generation=0)
        flash.record(0, 1, 0)
        flash.record(0, 2, 1)
        flash.header(1, generation=1, first_sequence=2)
        flash.record(1, 1, 2)
        flash.header(2, generation=2, first_sequence=3, copied=0)  # the copy of sector 0, cut short
        flash.record(2, 1, 1)
        flash.record(2, 2, 99)  # written after the copies would have been: never counted
        self.assertEqual(flash.sequences(), [0, 1, 2])

    def test_a_seal_for_another_generation_seals_nothing(self):
        flash = Flash()
        flash.header(0, generation=0)
        flash.record(0, 1, 0)
        flash.header(2, generation=2, first_sequence=3, copied=0)
        flash.record(2, 1, 55)
        flash.seal(2, copied=1)
        self.assertEqual(flash.sequences(), [0])

    def test_a_sealed_compaction_replaces_the_sector_it_copied(self):
        flash = Flash()
        flash.header(0, generation=0)
        flash.record(0, 1, 0)  # dropped by the compaction
        flash.record(0, 2, 1)
        flash.header(1, generation=1, first_sequence=2)
        flash.record(1, 1, 2)
        flash.header(2, generation=2, first_sequence=3, copied=0)
        flash.record(2, 1, 1)
        flash.record(2, 2, 3)
        flash.seal(2, copied=0)
        self.assertEqual(flash.sequences(), [1, 2, 3])

    def test_a_record_found_twice_is_listed_once(self):
        flash = Flash()
        flash.header(0, generation=0)
        flash.record(0, 1, 0)
        flash.header(1, generation=1, first_sequence=1)
        flash.record(1, 1, 0)
        flash.record(1, 2, 1)
        self.assertEqual(flash.sequences(), [0, 1])
        self.assertEqual(flash.read()["duplicates"], 1)

    def test_blank_sectors_are_an_empty_store_and_garbage_no_store(self):
        flash = Flash()
        store = flash.read()
        self.assertEqual((store["start"], store["records"], store["unreadable"]), ("empty", [], 0))
        flash.put(5, 40, b"\x12\x34" * 64)
        flash.record(6, 1, 0)  # a record in a sector without a header
        store = flash.read()
        self.assertEqual((store["start"], store["records"]), ("reset", []))

    def test_bytes_outside_the_store_sectors_change_nothing(self):
        flash = Flash()
        flash.bytes[0:STORE_BEGIN] = b"\x00" * STORE_BEGIN  # an image
        self.assertEqual(flash.read()["start"], "empty")

    def test_the_store_region_is_the_linker_scripts(self):
        self.assertEqual(event_log.store_region(event_log.DEFAULT_LINKER_SCRIPT), (STORE_BEGIN, 8 * SECTOR))


class Command(unittest.TestCase):
    """The command as a user and the campaign run it."""

    def run_tool(self, content, *options):
        with tempfile.NamedTemporaryFile(suffix=".flash") as f:
            f.write(content)
            f.flush()
            return subprocess.run([sys.executable, os.path.join(TOOLS, "event_log.py"), *options, f.name],
                                  capture_output=True, timeout=60), f.name

    def flash(self):
        flash = Flash()
        flash.header(0, generation=0)
        flash.record(0, 1, 0, event_log.EVENT_RESTART, detail=0)
        flash.record(0, 2, 1, event_log.EVENT_ALARM, mail=0, source=1, uptime=15)
        return bytes(flash.bytes)

    def test_prints_one_line_per_event_in_utf8(self):
        r, _ = self.run_tool(self.flash())
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode("utf-8"),
                         "#0 arranque 0 +0:00:00 Reinicio: encendido\n"
                         "#1 arranque 0 +0:00:15 Alarma activada: contacto magnético\n")

    def test_json_holds_each_records_fields_and_line(self):
        r, _ = self.run_tool(self.flash(), "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        store = json.loads(r.stdout.decode("utf-8"))
        self.assertEqual(store["start"], "intact")
        alarm = store["records"][1]
        self.assertEqual((alarm["sequence"], alarm["kind"], alarm["source"], alarm["uptime_s"], alarm["sector"],
                          alarm["unit"]), (1, 2, 1, 15, 0, 2))
        self.assertEqual(alarm["line"], "#1 arranque 0 +0:00:15 Alarma activada: contacto magnético")

    def test_a_file_of_the_wrong_size_is_refused(self):
        r, name = self.run_tool(self.flash()[:1000])
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(r.stderr.decode(),
                         f"event_log.py: {name}: holds 1000 bytes, not the 524288 of the board's flash\n")

    def test_garbage_says_the_sectors_hold_no_store(self):
        r, name = self.run_tool(bytes(event_log.FLASH_BYTES))
        self.assertEqual((r.returncode, r.stdout), (0, b""))
        self.assertEqual(r.stderr.decode(), f"event_log.py: {name}: the store's sectors hold no store\n")


if __name__ == "__main__":
    unittest.main()
