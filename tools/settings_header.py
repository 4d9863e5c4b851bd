#!/usr/bin/env python3
"""Turns a settings file into the firmware's settings header.

Usage: settings_header.py SETTINGS_FILE HEADER_FILE

Lines are `NAME = value`; `#` starts a comment line. The value is everything after the
`=` and the one space that follows it, to the end of the line (a CR before the LF
belongs to the line end), so spaces, `@`, quotes and backslashes reach the firmware
byte for byte. TIME_SERVER is optional (an IPv4 address); without it its text is
empty. MAIL_RETRY_S and MAIL_TEST_HOURS are optional numbers; an absent one is 0 in the
header (no retries, no periodic test e-mail). Errors name the setting and never show a
value or a line of the file: the file holds secrets. The header is rewritten only when
its text changes.
"""

import os
import re
import sys

TEXT_SETTINGS = ("WLAN_SSID", "WLAN_PWD", "SMTP_HOST", "SMTP_USER_B64", "SMTP_PWD_B64",
                 "SMTP_HELO_DOMAIN", "MAIL_SENDER", "MAIL_RECEIVER")
REQUIRED = ("WLAN_SSID", "WLAN_PWD", "SMTP_HOST", "SMTP_PORT", "SMTP_USER_B64", "SMTP_PWD_B64",
            "SMTP_HELO_DOMAIN", "MAIL_SENDER", "MAIL_RECEIVER", "ACCEPTED_IDS")
# Optional numbers and their ranges; an absent one is 0 in the header. The first spacing of
# the e-mail retries stays within their 15-minute cap; the test e-mail's period within a year.
OPTIONAL_NUMBERS = {"MAIL_RETRY_S": (1, 900), "MAIL_TEST_HOURS": (1, 8760)}
# Absent optional settings become empty texts, or 0, in the header.
OPTIONAL = ("TIME_SERVER",) + tuple(OPTIONAL_NUMBERS)

# The WiFly module takes the network name and the pass phrase as one word of a command
# line, with its replacement character `$` standing for each space.
MODULE_REPLACEMENT = ord("$")
MAX_SSID_BYTES = 32

LINE = re.compile(rb"^[ \t]*([A-Z0-9_]+)[ \t]*=(.*)$", re.DOTALL)
NUMBER = re.compile(rb"^(0x[0-9A-Fa-f]+|[0-9]+)$")
HEX_KEY = re.compile(rb"^[0-9A-Fa-f]{64}$")
IPV4 = re.compile(rb"([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})")


class SettingsError(Exception):
    pass


def is_control(byte):
    return byte < 0x20 or byte == 0x7F


def check_module_word(name, value):
    if any(is_control(b) for b in value):
        raise SettingsError(f"{name} holds a control character, which the WiFly module cannot take")
    if MODULE_REPLACEMENT in value:
        raise SettingsError(f"{name} holds a '$', the WiFly module's stand-in for a space")


def check_value(name, value):
    if name in ("WLAN_SSID", "WLAN_PWD"):
        check_module_word(name, value)
    elif any(is_control(b) for b in value):
        raise SettingsError(f"{name} holds a control character")
    if name == "WLAN_SSID" and not 1 <= len(value) <= MAX_SSID_BYTES:
        raise SettingsError(f"WLAN_SSID must be 1 to {MAX_SSID_BYTES} bytes long")
    if name == "WLAN_PWD":
        printable = all(0x20 <= b <= 0x7E for b in value)
        if not (HEX_KEY.match(value) or (printable and 8 <= len(value) <= 63)):
            raise SettingsError("WLAN_PWD must be a WPA pass phrase: 8 to 63 printable ASCII "
                                "characters, or 64 hex digits")


def time_server(value):
    """The address the module's SNTP client is given; empty when the setting is absent."""
    if value is None:
        return b""
    address = value.strip(b" \t")
    match = IPV4.fullmatch(address)
    if not match or any(int(octet) > 255 for octet in match.groups()):
        raise SettingsError("TIME_SERVER must be an IPv4 address like 192.168.1.1")
    return address


def optional_number(name, value):
    """An optional setting's number; 0 when it is absent."""
    if value is None:
        return 0
    low, high = OPTIONAL_NUMBERS[name]
    text = value.strip(b" \t")
    if not re.match(rb"^[0-9]+$", text) or not low <= int(text) <= high:
        raise SettingsError(f"{name} must be a whole number from {low} to {high}")
    return int(text)


def c_literal(value):
    """A C string literal of exactly these bytes."""
    out = []
    for b in value:
        if chr(b) in '"\\?':
            out.append("\\" + chr(b))
        elif 0x20 <= b <= 0x7E:
            out.append(chr(b))
        else:
            out.append(f"\\{b:03o}")
    return '"' + "".join(out) + '"'


def parse(data):
    """Settings of a file's bytes as {NAME: value bytes}."""
    settings = {}
    for line in data.split(b"\n"):
        if line.endswith(b"\r"):
            line = line[:-1]
        stripped = line.strip(b" \t")
        if not stripped or stripped.startswith(b"#"):
            continue
        match = LINE.match(line)
        if not match:
            raise SettingsError("a line is not NAME = value (the line is not shown: it may hold a secret)")
        name = match.group(1).decode("ascii")
        value = match.group(2)
        if value.startswith(b" "):
            value = value[1:]
        if name not in REQUIRED and name not in OPTIONAL:
            raise SettingsError(f"unknown setting {name}")
        if name in settings:
            raise SettingsError(f"{name} is set twice")
        settings[name] = value
    for name in REQUIRED:
        if name not in settings:
            raise SettingsError(f"{name} is missing")
    for name in OPTIONAL:
        settings.setdefault(name, None)
    return settings


def header(settings):
    lines = ["// Generated from the settings file at configure time. Do not edit.", "#pragma once", ""]
    for name, value in settings.items():
        if name == "SMTP_PORT":
            port = value.strip(b" \t")
            if not re.match(rb"^[0-9]+$", port):
                raise SettingsError("SMTP_PORT must be a number")
            text = port.decode("ascii")
            lines.append(f"#define SMTP_PORT {text}")
            lines.append(f'#define SMTP_PORT_TEXT "{text}"')
        elif name == "ACCEPTED_IDS":
            ids = [i.strip(b" \t") for i in value.split(b",")]
            if len(ids) != 3:
                raise SettingsError("ACCEPTED_IDS takes three card values")
            if not all(NUMBER.match(i) for i in ids):
                raise SettingsError("ACCEPTED_IDS holds a value that is not a number")
            lines.append("#define ACCEPTED_IDS_LIST " + ", ".join(i.decode("ascii") + "u" for i in ids))
        elif name == "TIME_SERVER":
            lines.append(f"#define TIME_SERVER_TEXT {c_literal(time_server(value))}")
        elif name in OPTIONAL_NUMBERS:
            lines.append(f"#define {name} {optional_number(name, value)}")
        else:
            check_value(name, value)
            lines.append(f"#define {name}_TEXT {c_literal(value)}")
    return "\n".join(lines) + "\n"


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: settings_header.py SETTINGS_FILE HEADER_FILE\n")
        return 2
    source, target = argv[1], argv[2]
    try:
        with open(source, "rb") as f:
            text = header(parse(f.read()))
    except SettingsError as error:
        sys.stderr.write(f"Settings file: {error}\n")
        return 1
    try:
        with open(target, encoding="ascii") as f:
            if f.read() == text:
                return 0
    except OSError:
        pass
    os.makedirs(os.path.dirname(os.path.abspath(target)), exist_ok=True)
    with open(target, "w", encoding="ascii") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
