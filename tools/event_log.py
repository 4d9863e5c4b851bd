#!/usr/bin/env python3
"""Prints the panel's event log from a board's flash, as `corvane-sim --flash FILE` leaves it
(the flash's 512 KiB, byte for byte), oldest first, one line per event in the panel's own words:

  #<sequence> <when> <what>

<when> is the event's date (UTC, `YYYY-MM-DD HH:MM:SS`) once the module's clock was set, else
`arranque <restarts> +<h>:<mm>:<ss>`: the panel's starts before it and its uptime.

  event_log.py [--json] [--linker-script LD] FLASH_FILE

--json prints one object for machines: how the store was found, its records with their fields
and lines. The store's sectors are the linker script's STORE region (the tree's by default).

The sectors are read as the store's start-up scan reads them: a unit counts only with its
magic word and CRC whole, a compaction's target counts only once its seal is whole, and then
the sector it copied counts no more. Exit status 2 for a file that is no board's flash.
Standard library only.
"""

import argparse
import datetime
import json
import os
import re
import struct
import sys
import zlib

FLASH_BYTES = 512 * 1024
SECTOR_BYTES = 0x8000
UNIT_BYTES = 256
UNITS = SECTOR_BYTES // UNIT_BYTES
SEAL_UNIT = UNITS - 1  # records lie in units 1 .. SEAL_UNIT - 1
MAX_SECTORS = 8

HEADER_MAGIC = 0x48535643  # "CVSH"
RECORD_MAGIC = 0x52535643  # "CVSR"
SEAL_MAGIC = 0x53535643  # "CVSS"
NO_GENERATION = 0xFFFFFFFF
PAYLOAD_MAX = 24

DEFAULT_LINKER_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "platform", "LPC1768.ld")

# app/event_log.h
EVENT_RESTART, EVENT_ALARM, EVENT_RESTORE, EVENT_ARMED, EVENT_DISARMED = 1, 2, 3, 4, 5
EVENT_TEST, EVENT_MAIL_START, EVENT_MAIL_DONE, EVENT_STORE_RESET = 6, 7, 8, 9
EVENT_SOURCE_DOOR, EVENT_SOURCE_MOTION, EVENT_SOURCE_CARD = 1, 2, 4
EVENT_MAIL_SENT, EVENT_MAIL_REFUSED = 1, 2
EVENT_NO_MAIL = 0xFF

# lib/inc/reset_cause.h, by ResetCause; any other value is the last.
RESET_CAUSES = ["encendido", "watchdog", "bloqueo del procesador", "petición del programa",
                "botón de reset", "caída de tensión", "desconocida"]
# app/outbox.h's MAIL_ kinds.
MAIL_NAMES = ["E-mail de alarma", "E-mail de alarma", "E-mail de alarma", "E-mail de restableciemiento de alarma",
              "E-mail de armado", "E-mail de desarmado", "E-mail de prueba periódica", "E-mail de reinicio"]


class NotAFlash(Exception):
    pass


def store_region(linker_script):
    """(first byte, bytes) of the STORE region the linker script reserves."""
    with open(linker_script, encoding="utf-8") as f:
        text = f.read()
    found = re.search(r"^\s*STORE\s*\([^)]*\)\s*:\s*ORIGIN\s*=\s*(0x[0-9A-Fa-f]+|\d+)\s*,\s*LENGTH\s*=\s*(\d+)([KM]?)",
                      text, re.MULTILINE)
    if not found:
        raise NotAFlash(f"{linker_script} names no STORE region")
    scale = {"": 1, "K": 1024, "M": 1024 * 1024}[found.group(3)]
    return int(found.group(1), 0), int(found.group(2)) * scale


def whole(unit, magic, checked_bytes):
    """Whether the unit starts with `magic` and its check word follows `checked_bytes` bytes."""
    word, = struct.unpack_from("<I", unit, 0)
    crc, = struct.unpack_from("<I", unit, checked_bytes)
    return word == magic and crc == zlib.crc32(unit[:checked_bytes])


def record_in(unit):
    """The record a unit holds whole, as a dict, or None."""
    if not whole(unit, RECORD_MAGIC, 36):
        return None
    sequence, kind, length = struct.unpack_from("<IBB", unit, 4)
    if length > PAYLOAD_MAX:
        return None
    payload = unit[12:12 + PAYLOAD_MAX]
    mail, source, restarts, uptime, date, detail, id_restarts, id_clock = struct.unpack("<BBHIIIII", payload)
    return {"sequence": sequence, "kind": kind, "length": length, "mail": mail, "source": source,
            "restarts": restarts, "uptime_s": uptime, "date": date, "detail": detail,
            "id_restarts": id_restarts, "id_clock": id_clock}


def read_store(flash, begin, size):
    """The store as the start-up scan finds it: {"start", "records", "duplicates", "unreadable",
    "sectors"}; a record found twice (which the store never writes) is listed once."""
    if len(flash) != FLASH_BYTES:
        raise NotAFlash(f"holds {len(flash)} bytes, not the {FLASH_BYTES} of the board's flash")
    count = min(size // SECTOR_BYTES, MAX_SECTORS)
    units = [[flash[begin + s * SECTOR_BYTES + u * UNIT_BYTES:][:UNIT_BYTES] for u in range(UNITS)] for s in range(count)]
    headers = []
    for s in range(count):
        header = units[s][0]
        generation, first_sequence, copied = struct.unpack_from("<III", header, 4)
        headers.append({"whole": whole(header, HEADER_MAGIC, 16), "generation": generation,
                        "first_sequence": first_sequence, "copied": copied})

    # A compaction's target counts once its seal names the generation it copied; that one
    # then counts no more.
    in_use = [h["whole"] for h in headers]
    for s, h in enumerate(headers):
        if not h["whole"] or h["copied"] == NO_GENERATION:
            continue
        seal = units[s][SEAL_UNIT]
        if not (whole(seal, SEAL_MAGIC, 8) and struct.unpack_from("<I", seal, 4)[0] == h["copied"]):
            in_use[s] = False
            continue
        for older, o in enumerate(headers):
            if o["whole"] and o["generation"] == h["copied"]:
                in_use[older] = False

    records = {}
    duplicates = 0
    unreadable = 0
    for s in range(count):
        if not in_use[s]:
            continue
        for u in range(1, SEAL_UNIT):
            record = record_in(units[s][u])
            if record is not None:
                duplicates += record["sequence"] in records
                records.setdefault(record["sequence"], dict(record, sector=s, unit=u))
            elif units[s][u] != b"\xff" * UNIT_BYTES:
                unreadable += 1
    if any(in_use):
        start = "intact"
    elif all(b == 0xFF for b in flash[begin:begin + count * SECTOR_BYTES]):
        start = "empty"
    else:
        start = "reset"
    return {"start": start, "records": [records[n] for n in sorted(records)], "duplicates": duplicates,
            "unreadable": unreadable,
            "sectors": [{"sector": s, "in_use": in_use[s], "generation": h["generation"] if h["whole"] else None}
                        for s, h in enumerate(headers)]}


def when(record):
    if record["date"]:
        moment = datetime.datetime.fromtimestamp(record["date"], datetime.timezone.utc)
        return moment.strftime("%Y-%m-%d %H:%M:%S")
    up = record["uptime_s"]
    return f"arranque {record['restarts']} +{up // 3600}:{up // 60 % 60:02d}:{up % 60:02d}"


def mail_name(mail):
    return MAIL_NAMES[mail] if mail < len(MAIL_NAMES) else "E-mail"


def what(record):
    kind, source, detail = record["kind"], record["source"], record["detail"]
    arming = {EVENT_ARMED: "Armado", EVENT_DISARMED: "Desarmado"}
    if kind == EVENT_RESTART:
        # The cause is a byte, as the panel reads it back.
        return "Reinicio: " + RESET_CAUSES[min(detail & 0xFF, len(RESET_CAUSES) - 1)]
    if kind == EVENT_ALARM:
        sensors = {EVENT_SOURCE_DOOR: "contacto magnético", EVENT_SOURCE_MOTION: "volumétrico"}
        return "Alarma activada: " + sensors.get(source, "contacto magnético y volumétrico")
    if kind == EVENT_RESTORE:
        return "Alarma restablecida"
    if kind in arming:
        by = f"la tarjeta {detail}" if source == EVENT_SOURCE_CARD else "el pulsador"
        return f"{arming[kind]} con {by}"
    if kind == EVENT_TEST:
        return "Prueba periódica"
    if kind == EVENT_MAIL_START:
        return f"{mail_name(record['mail'])} en envío, evento #{detail}"
    if kind == EVENT_MAIL_DONE:
        outcome = {EVENT_MAIL_SENT: "enviado", EVENT_MAIL_REFUSED: "rechazado"}.get(source, "descartado")
        return f"{mail_name(record['mail'])} {outcome}, evento #{detail}"
    if kind == EVENT_STORE_RESET:
        return "Registro de eventos iniciado de nuevo"
    return f"Evento desconocido {kind}"


def describe(record):
    """The line the panel prints for the record."""
    return f"#{record['sequence']} {when(record)} {what(record)}"


def read_flash_file(path, linker_script=DEFAULT_LINKER_SCRIPT):
    with open(path, "rb") as f:
        flash = f.read()
    store = read_store(flash, *store_region(linker_script))
    for record in store["records"]:
        record["line"] = describe(record)
    return store


def main(argv=None):
    parser = argparse.ArgumentParser(description="Prints the panel's event log from a board's flash file.")
    parser.add_argument("flash", metavar="FLASH_FILE")
    parser.add_argument("--json", action="store_true", help="one JSON object for machines")
    parser.add_argument("--linker-script", default=DEFAULT_LINKER_SCRIPT, help="where the STORE region is read")
    args = parser.parse_args(argv)
    try:
        store = read_flash_file(args.flash, args.linker_script)
    except (OSError, NotAFlash) as error:
        print(f"event_log.py: {args.flash}: {error.strerror if isinstance(error, OSError) else error}",
              file=sys.stderr)
        return 2
    # The panel's words are UTF-8, whatever the terminal's locale.
    if args.json:
        text = json.dumps(store, ensure_ascii=False) + "\n"
    else:
        text = "".join(record["line"] + "\n" for record in store["records"])
    sys.stdout.buffer.write(text.encode("utf-8"))
    if args.json:
        return 0
    if store["start"] != "intact":
        print(f"event_log.py: {args.flash}: the store's sectors "
              f"{'are blank' if store['start'] == 'empty' else 'hold no store'}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
