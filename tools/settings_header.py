#!/usr/bin/env python3
"""Turns a settings file into the firmware's settings header.

Usage: settings_header.py SETTINGS_FILE HEADER_FILE

Lines are `NAME = value`; `#` starts a comment line. The value is everything after the
`=` and the one space that follows it, to the end of the line (a CR before the LF
belongs to the line end). The network name and the pass phrase reach the firmware byte
for byte, spaces, `@`, quotes and backslashes included. Every other setting has a form
with no blank in it, and the blanks around its value are dropped.

Each value is checked against what the firmware and the module do with it, so that a
file this tool takes builds a panel that can join its network and mail its relay. The
tool reads the numbers itself and writes them in decimal: the compiler never sees a
number as the installer wrote it, so a leading zero cannot make a card octal.

Errors name the file, the line and the setting and never show a value or a line of the
file: the file holds secrets. The header is rewritten only when its text changes.
"""

import hashlib
import os
import re
import sys

BLANKS = b" \t"
# Taken as written: their spaces are part of them.
AS_WRITTEN = ("WLAN_SSID", "WLAN_PWD")

# The WiFly module takes the network name and the pass phrase as one word of a command
# line, with its replacement character `$` standing for each space.
MODULE_REPLACEMENT = ord("$")
MAX_SSID_BYTES = 32
# The module keeps this many bytes of a command line; the relay's name goes into one
# after "set dns name ", which leaves less than a DNS name's own 253 characters.
MODULE_LINE_BYTES = 255
MAX_DNS_NAME_CHARS = 253
MAX_HOST_CHARS = min(MAX_DNS_NAME_CHARS, MODULE_LINE_BYTES - len("set dns name "))
# An address SMTP carries: a path is at most 256 octets, its angle brackets included.
MAX_ADDRESS_CHARS = 254
# A login field is one line of the driver's 1000-byte buffer, less CR, LF and the NUL.
MAX_LOGIN_CHARS = 997
CARD_BITS = 26
ORDINALS = ("first", "second", "third")  # of the accepted cards

LINE = re.compile(rb"^[ \t]*([A-Z0-9_]+)[ \t]*=(.*)$", re.DOTALL)
DECIMAL = re.compile(rb"0|[1-9][0-9]*")
HEX = re.compile(rb"0[xX][0-9A-Fa-f]+")
HEX_KEY = re.compile(rb"[0-9A-Fa-f]{64}")
BASE64 = re.compile(rb"(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?")
DNS_LABEL = re.compile(rb"[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?")
ADDRESS_LITERAL = re.compile(rb"\[(.*)\]")


class SettingsError(Exception):
    """A refused file; `line` is the line it concerns, None for the file as a whole."""

    def __init__(self, message, line=None):
        super().__init__(message)
        self.line = line


class Refusal(Exception):
    """What is wrong with a setting's value, said without the value."""


def is_control(byte):
    return byte < 0x20 or byte == 0x7F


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


def text_define(name, value):
    return [f"#define {name}_TEXT {c_literal(value)}"]


def decimal(text):
    """The value of digits that DECIMAL matched. Past twenty digits a number is past every
    range here; it is not read further, which keeps int() within its own digit limit."""
    return int(text) if len(text) <= 20 else 10 ** 20


def is_ipv4(text):
    """Four numbers from 0 to 255 joined by dots; a leading zero could be read as octal."""
    parts = text.split(b".")
    return len(parts) == 4 and all(DECIMAL.fullmatch(p) and decimal(p) <= 255 for p in parts)


def is_dns_name(text, longest):
    """Labels of letters, digits and hyphens joined by dots. A name whose last label is all
    digits would be an IPv4 address, well formed or not."""
    labels = text.split(b".")
    return (0 < len(text) <= longest and all(DNS_LABEL.fullmatch(label) for label in labels)
            and not labels[-1].isdigit())


def whole_number(value, low, high):
    if not DECIMAL.fullmatch(value) or not low <= decimal(value) <= high:
        raise Refusal(f"must be a whole number from {low} to {high}, in decimal without a leading zero")
    return decimal(value)


# ---- the forms, one per setting: each checks a value and gives its header lines ----

def module_word(value):
    if MODULE_REPLACEMENT in value:
        raise Refusal("holds a '$', the WiFly module's stand-in for a space")


def network_name(name, value):
    module_word(value)
    if not 1 <= len(value) <= MAX_SSID_BYTES:
        raise Refusal(f"must be 1 to {MAX_SSID_BYTES} bytes long")
    return text_define(name, value)


def pass_phrase(name, value):
    module_word(value)
    printable = all(0x20 <= b <= 0x7E for b in value)
    if not (HEX_KEY.fullmatch(value) or (printable and 8 <= len(value) <= 63)):
        raise Refusal("must be a WPA pass phrase: 8 to 63 printable ASCII characters, or 64 hex digits")
    return text_define(name, value)


def relay_host(name, value):
    """The module resolves the name after "set dns name "; an address needs no resolving."""
    if not (is_ipv4(value) or is_dns_name(value, MAX_HOST_CHARS)):
        raise Refusal(f"must be a DNS name of at most {MAX_HOST_CHARS} characters (letters, digits and "
                      "hyphens in labels joined by dots) or an IPv4 address")
    return text_define(name, value)


def relay_port(name, value):
    port = whole_number(value, 1, 65535)
    return [f"#define {name} {port}", f'#define {name}_TEXT "{port}"']


def login_field(name, value):
    """Sent as it is after AUTH LOGIN; empty where the relay asks for no login."""
    if not BASE64.fullmatch(value) or len(value) > MAX_LOGIN_CHARS:
        raise Refusal(f"must be base64 of at most {MAX_LOGIN_CHARS} characters: letters, digits, '+' and '/' "
                      "in groups of four, '=' filling only the last")
    return text_define(name, value)


def helo_domain(name, value):
    """Given in the EHLO and as the Message-ID's right-hand side: a name, or an address
    literal for a panel that has none."""
    literal = ADDRESS_LITERAL.fullmatch(value)
    if not (is_dns_name(value, MAX_DNS_NAME_CHARS) or (literal and is_ipv4(literal.group(1)))):
        raise Refusal("must be a DNS name (letters, digits and hyphens in labels joined by dots) "
                      "or an IPv4 address in square brackets")
    return text_define(name, value)


def mail_address(name, value):
    """Sent between angle brackets in MAIL FROM, RCPT TO and the headers, without the
    SMTPUTF8 extension: ASCII, and nothing that ends the path early."""
    if not (0 < len(value) <= MAX_ADDRESS_CHARS and all(0x21 <= b <= 0x7E and b not in b"<>" for b in value)):
        raise Refusal(f"must be an e-mail address of 1 to {MAX_ADDRESS_CHARS} printable ASCII characters "
                      "without spaces, '<' or '>'")
    return text_define(name, value)


def card(text, ordinal):
    """A whole Wiegand-26 frame in decimal or in hex after 0x."""
    if HEX.fullmatch(text):
        value = int(text[2:], 16)
    elif DECIMAL.fullmatch(text):
        value = decimal(text)
    elif re.fullmatch(rb"0[0-9]+", text):
        # C would read it as octal, a person as decimal: it is refused rather than guessed.
        raise Refusal(f"holds a card with a leading zero (the {ordinal}): write it in decimal without one, "
                      "or in hex after 0x")
    else:
        raise Refusal(f"holds a value that is not a number (the {ordinal} card): decimal, or hex after 0x")
    if value >= 1 << CARD_BITS:
        raise Refusal(f"holds a card over {CARD_BITS} bits (the {ordinal})")
    if value == 0:
        # The frame of 26 zero bits fails its own odd parity: no card sends it, while a
        # DATA0 line that is stuck or noisy does.
        raise Refusal(f"holds a card 0 (the {ordinal}): no reader sends that frame")
    return value


def accepted_cards(name, value):
    texts = [text.strip(BLANKS) for text in value.split(b",")]
    if len(texts) != len(ORDINALS):
        raise Refusal("takes three card values, comma-separated")
    values = [card(text, ordinal) for text, ordinal in zip(texts, ORDINALS)]
    return [f"#define {name}_LIST " + ", ".join(f"{v}u" for v in values)]


def time_server(name, value):
    """Optional: the module's SNTP server; its text is empty when the setting is absent."""
    if value is not None and not is_ipv4(value):
        raise Refusal("must be an IPv4 address: four numbers from 0 to 255 joined by dots, "
                      "without leading zeros")
    return text_define(name, value or b"")


def optional_number(low, high):
    """Optional numbers are 0 in the header when absent."""
    def form(name, value):
        return [f"#define {name} {0 if value is None else whole_number(value, low, high)}"]
    return form


REQUIRED = {
    "WLAN_SSID": network_name,
    "WLAN_PWD": pass_phrase,
    "SMTP_HOST": relay_host,
    "SMTP_PORT": relay_port,
    "SMTP_USER_B64": login_field,
    "SMTP_PWD_B64": login_field,
    "SMTP_HELO_DOMAIN": helo_domain,
    "MAIL_SENDER": mail_address,
    "MAIL_RECEIVER": mail_address,
    "ACCEPTED_IDS": accepted_cards,
}
OPTIONAL = {
    "TIME_SERVER": time_server,
    # The first spacing of the e-mail retries stays within their 15-minute cap; the test
    # e-mail's period within a year.
    "MAIL_RETRY_S": optional_number(1, 900),
    "MAIL_TEST_HOURS": optional_number(1, 8760),
}
FORMS = {**REQUIRED, **OPTIONAL}


def parse(data):
    """Settings of a file's bytes as {NAME: (value bytes, line number)}."""
    settings = {}
    for number, line in enumerate(data.split(b"\n"), start=1):
        if line.endswith(b"\r"):
            line = line[:-1]
        stripped = line.strip(BLANKS)
        if not stripped or stripped.startswith(b"#"):
            continue
        match = LINE.match(line)
        if not match:
            raise SettingsError("the line is not NAME = value (it is not shown: it may hold a secret)", number)
        name = match.group(1).decode("ascii")
        value = match.group(2)
        if value.startswith(b" "):
            value = value[1:]
        if name not in FORMS:
            raise SettingsError(f"unknown setting {name}", number)
        if name in settings:
            raise SettingsError(f"{name} is set twice", number)
        settings[name] = (value, number)
    for name in REQUIRED:
        if name not in settings:
            raise SettingsError(f"{name} is missing")
    return settings


# The digest's mark, which corvane-sim finds in a board image's bytes.
DIGEST_MARK = "corvane-settings-digest:"


def setting_digest(name, lines):
    """A short hash of one setting as the header holds it (so 0x0249F1B and 2400027 are one
    card): it tells two builds' settings apart and names the one that differs, without its
    value."""
    return hashlib.sha256("\n".join([name] + lines).encode("ascii")).hexdigest()[:8]


def header(settings):
    lines = ["// Generated from the settings file at configure time. Do not edit.", "#pragma once", ""]
    digests = []
    for name, form in FORMS.items():
        value, number = settings.get(name, (None, None))
        try:
            if value is not None:
                if name not in AS_WRITTEN:
                    value = value.strip(BLANKS)
                if any(is_control(b) for b in value):
                    raise Refusal("holds a control character")
            defines = form(name, value)
        except Refusal as refusal:
            raise SettingsError(f"{name} {refusal}", number) from None
        lines += defines
        digests.append(f"{name}={setting_digest(name, defines)}")
    lines.append(f'#define CORVANE_SETTINGS_DIGEST "{DIGEST_MARK} {" ".join(digests)}"')
    return "\n".join(lines) + "\n"


USAGE = "usage: settings_header.py SETTINGS_FILE HEADER_FILE\n"


def main(argv):
    if argv[1:] in (["--help"], ["-h"]):
        sys.stdout.write(USAGE + "\n" + __doc__.split("\n\n", 2)[2])
        return 0
    if len(argv) != 3 or any(arg.startswith("-") for arg in argv[1:]):
        sys.stderr.write(USAGE)
        return 2
    source, target = argv[1], argv[2]
    try:
        with open(source, "rb") as f:
            data = f.read()
    except OSError as error:
        sys.stderr.write(f"Settings file: {source}: cannot be read: {error.strerror}\n")
        return 1
    try:
        text = header(parse(data))
    except SettingsError as error:
        place = source if error.line is None else f"{source}:{error.line}"
        sys.stderr.write(f"Settings file: {place}: {error}\n")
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
