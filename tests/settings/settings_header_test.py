"""Tests of the settings step: the network name and the pass phrase reach the header byte
for byte, every setting takes the values the firmware can use and refuses the others with
an error that names the file, the line and the setting and never shows the value, and the
numbers in the header are the ones the installer meant, as a C compiler reads them.

Usage: python3 settings_header_test.py PATH/settings_header.py
"""

import contextlib
import importlib.util
import io
import os
import re
import subprocess
import sys
import tempfile
import unittest

TOOL = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), "..", "..", "tools", "settings_header.py")
_spec = importlib.util.spec_from_file_location("settings_header", TOOL)
tool = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(tool)

BASE = {
    "WLAN_SSID": b"corvane-lab",
    "WLAN_PWD": b"example-passphrase",
    "SMTP_HOST": b"mail.example.net",
    "SMTP_PORT": b"2525",
    "SMTP_USER_B64": b"cGFuZWxAZXhhbXBsZS5uZXQ=",
    "SMTP_PWD_B64": b"ZXhhbXBsZTE=",
    "SMTP_HELO_DOMAIN": b"panel.example.net",
    "MAIL_SENDER": b"panel@example.net",
    "MAIL_RECEIVER": b"owner@example.net",
    "ACCEPTED_IDS": b"0x0249F1B, 0x12D6877, 9999999",
}

# A piece that occurs in no message of the tool: where it shows, a value leaked.
SECRET = b"Zq7kXw3v"

# The longest relay name the module's "set dns name" line carries, and the longest address.
LONGEST_HOST = b".".join([b"a" * 63] * 3) + b"." + b"b" * 50
LONGEST_ADDRESS = b"o" * 64 + b"@" + b"e" * 189

# Comment and blank lines first, so that a line number counts them.
PREAMBLE = b"# Settings of a test.\n\n"


def settings_file(overrides=None, line_end=b"\n"):
    values = dict(BASE)
    values.update(overrides or {})
    return PREAMBLE + b"".join(name.encode() + b" = " + value + line_end for name, value in values.items())


def line_of(data, name):
    for number, line in enumerate(data.split(b"\n"), start=1):
        if line.startswith(name.encode() + b" ="):
            return number
    raise AssertionError(name)


def c_string(literal):
    """The bytes of a C string literal as the tool writes them."""
    out = bytearray()
    i = 0
    while i < len(literal):
        c = literal[i]
        if c != "\\":
            out += c.encode("ascii")
            i += 1
        elif literal[i + 1] in '"\\?':
            out += literal[i + 1].encode("ascii")
            i += 2
        else:
            out.append(int(literal[i + 1:i + 4], 8))
            i += 4
    return bytes(out)


def c_integer(token):
    """The value a C compiler gives an integer literal: a leading 0 makes it octal."""
    digits = token.strip().rstrip("uUlL")
    if digits[:2] in ("0x", "0X"):
        return int(digits[2:], 16)
    if len(digits) > 1 and digits.startswith("0"):
        return int(digits[1:], 8)
    return int(digits)


class Run:
    """The tool run once on a settings file of these bytes, in a folder of its own."""

    def __init__(self, case, data):
        self.folder = tempfile.TemporaryDirectory()
        case.addCleanup(self.folder.cleanup)
        self.source = os.path.join(self.folder.name, "corvane.settings")
        self.header_path = os.path.join(self.folder.name, "generated", "corvane_settings.h")
        with open(self.source, "wb") as f:
            f.write(data)
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            self.status = tool.main(["settings_header.py", self.source, self.header_path])
        self.out, self.err = out.getvalue().encode(), err.getvalue().encode()

    def header(self):
        with open(self.header_path, encoding="ascii") as f:
            return f.read()

    def text(self, name):
        match = re.search(r'^#define ' + name + r'_TEXT "(.*)"$', self.header(), re.M)
        return c_string(match.group(1))

    def number(self, name):
        match = re.search(r'^#define ' + name + r' (.*)$', self.header(), re.M)
        return c_integer(match.group(1))

    def cards(self):
        match = re.search(r'^#define ACCEPTED_IDS_LIST (.*)$', self.header(), re.M)
        return tuple(c_integer(token) for token in match.group(1).split(","))

    def message(self):
        """The error with the settings file's path replaced, so that what is left is the
        tool's own text and the value, if it leaked."""
        return (self.err + self.out).replace(self.source.encode(), b"FILE").decode("utf-8", "replace")


class Accepted(unittest.TestCase):
    def test_values_reach_the_header_byte_for_byte(self):
        cases = {
            "WLAN_SSID": b' Our "lab" #1 @HOME@ \\net ',
            "WLAN_PWD": b"p@ss@word @WLAN_SSID@ \"q\" \\b\\ ??= ",
            "MAIL_RECEIVER": b'"o\\"brien"+#1@example.net',
            "MAIL_SENDER": b"#not-a-comment??=@example.net",
        }
        for line_end in (b"\n", b"\r\n"):
            run = Run(self, settings_file(cases, line_end))
            self.assertEqual(run.status, 0, run.err)
            for name, value in cases.items():
                self.assertEqual(run.text(name), value, (name, line_end))
            self.assertIn("#define SMTP_PORT 2525\n", run.header())
            self.assertEqual(run.cards(), (0x0249F1B, 0x12D6877, 9999999))

    def test_pass_phrases_and_network_names_at_their_limits(self):
        for name, value in [("WLAN_PWD", b"8 chars!"), ("WLAN_PWD", b"x" * 63), ("WLAN_PWD", b"0123456789abcDEF" * 4),
                            ("WLAN_SSID", b"s" * 32), ("WLAN_SSID", b"\xc3\xa9t\xc3\xa9")]:
            run = Run(self, settings_file({name: value}))
            self.assertEqual(run.status, 0, (name, value, run.err))
            self.assertEqual(run.text(name), value)

    # What the firmware can use, as written and as the header gives it to the firmware:
    # the bytes of a text, a number, or the three card frames.
    VALID = [
        ("WLAN_SSID", b"My home network", b"My home network"),
        ("SMTP_HOST", b"mail.example.net", b"mail.example.net"),
        ("SMTP_HOST", b" \tsmtp-2.Example.NET \t", b"smtp-2.Example.NET"),
        ("SMTP_HOST", b"relay", b"relay"),
        ("SMTP_HOST", b"3com.xn--caf-dma.example", b"3com.xn--caf-dma.example"),
        ("SMTP_HOST", b"192.168.1.20", b"192.168.1.20"),
        ("SMTP_HOST", LONGEST_HOST, LONGEST_HOST),
        ("SMTP_PORT", b"1", 1),
        ("SMTP_PORT", b" 587 ", 587),
        ("SMTP_PORT", b"65535", 65535),
        ("SMTP_USER_B64", b"", b""),
        ("SMTP_USER_B64", b"YQ==", b"YQ=="),
        ("SMTP_USER_B64", b"YWI=", b"YWI="),
        ("SMTP_USER_B64", b"+/9a", b"+/9a"),
        ("SMTP_PWD_B64", b"ZXhhbXBsZTE= ", b"ZXhhbXBsZTE="),
        ("SMTP_PWD_B64", b"QUJD" * 249, b"QUJD" * 249),
        ("SMTP_HELO_DOMAIN", b"panel", b"panel"),
        ("SMTP_HELO_DOMAIN", b" panel-1.example.net", b"panel-1.example.net"),
        ("SMTP_HELO_DOMAIN", b"[192.168.1.57]", b"[192.168.1.57]"),
        ("MAIL_SENDER", b"first.last+alarm@sub.example.net", b"first.last+alarm@sub.example.net"),
        ("MAIL_SENDER", b"panel@[192.168.1.57]", b"panel@[192.168.1.57]"),
        ("MAIL_RECEIVER", b"owner@example.net \t", b"owner@example.net"),
        ("MAIL_RECEIVER", LONGEST_ADDRESS, LONGEST_ADDRESS),
        ("ACCEPTED_IDS", b"2400027, 0x0249F1B, 0X98967f", (2400027, 2400027, 9999999)),
        ("ACCEPTED_IDS", b"1,0x3FFFFFF,67108863", (1, 0x3FFFFFF, 67108863)),
        ("ACCEPTED_IDS", b" 0x12d6877 ,9999999 , 0x0000001 ", (0x12D6877, 9999999, 1)),
        ("TIME_SERVER", b"0.10.100.255 \t", b"0.10.100.255"),
        ("MAIL_RETRY_S", b"1", 1),
        ("MAIL_TEST_HOURS", b" 8760 ", 8760),
    ]

    def test_each_setting_takes_every_form_the_firmware_can_use(self):
        for name, written, meant in self.VALID:
            with self.subTest(name=name, written=written):
                run = Run(self, settings_file({name: written}))
                self.assertEqual(run.status, 0, run.err)
                if name == "ACCEPTED_IDS":
                    self.assertEqual(run.cards(), meant)
                elif isinstance(meant, int):
                    self.assertEqual(run.number(name), meant)
                else:
                    self.assertEqual(run.text(name), meant)
                if name == "SMTP_PORT":
                    self.assertEqual(run.text(name), str(meant).encode(), "the module's line holds the same number")

    def test_the_time_server_is_optional(self):
        for overrides, expected in [({}, b""), ({"TIME_SERVER": b"192.168.1.1"}, b"192.168.1.1"),
                                    ({"TIME_SERVER": b"0.10.100.255 \t"}, b"0.10.100.255")]:
            run = Run(self, settings_file(overrides))
            self.assertEqual(run.status, 0, (overrides, run.err))
            self.assertEqual(run.text("TIME_SERVER"), expected, overrides)

    def test_the_mail_retry_and_test_settings_are_optional_numbers(self):
        cases = [({}, 0, 0), ({"MAIL_RETRY_S": b"60"}, 60, 0), ({"MAIL_TEST_HOURS": b" 24 "}, 0, 24),
                 ({"MAIL_RETRY_S": b"1", "MAIL_TEST_HOURS": b"8760"}, 1, 8760), ({"MAIL_RETRY_S": b"900"}, 900, 0)]
        for overrides, retry, hours in cases:
            run = Run(self, settings_file(overrides))
            self.assertEqual(run.status, 0, (overrides, run.err))
            self.assertIn(f"#define MAIL_RETRY_S {retry}\n", run.header())
            self.assertIn(f"#define MAIL_TEST_HOURS {hours}\n", run.header())

    def test_an_unchanged_header_is_not_written_again(self):
        run = Run(self, settings_file())
        os.utime(run.header_path, (1, 1))
        subprocess.run([sys.executable, "-B", TOOL, run.source, run.header_path], check=True)
        self.assertEqual(os.stat(run.header_path).st_mtime, 1)


class Refused(unittest.TestCase):
    CASES = [
        ("WLAN_PWD", SECRET + b"$pass", "'$'"),
        ("WLAN_SSID", SECRET + b"$", "'$'"),
        ("WLAN_PWD", SECRET + b"\rmore", "control character"),
        ("WLAN_PWD", SECRET + b"\tmore", "control character"),
        ("WLAN_SSID", SECRET + b"\x01", "control character"),
        ("WLAN_SSID", SECRET + b"\x7f", "control character"),
        ("WLAN_SSID", SECRET + b"s" * 25, "1 to 32 bytes"),
        ("WLAN_SSID", b"", "1 to 32 bytes"),
        ("WLAN_PWD", SECRET[:7], "8 to 63"),
        ("WLAN_PWD", SECRET * 8, "8 to 63"),
        ("WLAN_PWD", SECRET + b"\xc3\xa9tudes", "8 to 63"),
        ("SMTP_HOST", b"mail " + SECRET + b".net", "DNS name"),
        ("SMTP_HOST", SECRET + b".example.net.", "DNS name"),
        ("SMTP_HOST", b"-" + SECRET + b".net", "DNS name"),
        ("SMTP_HOST", SECRET + b"-.net", "DNS name"),
        ("SMTP_HOST", SECRET + b"..net", "DNS name"),
        ("SMTP_HOST", SECRET + b"_1.net", "DNS name"),
        ("SMTP_HOST", SECRET + b".net:2525", "DNS name"),
        ("SMTP_HOST", b"caf\xc3\xa9" + SECRET + b".net", "DNS name"),
        ("SMTP_HOST", SECRET + b"x" * 56 + b".net", "DNS name"),
        ("SMTP_HOST", LONGEST_HOST + b"b", "at most 242"),
        ("SMTP_HOST", b"192.168.1.256", "DNS name"),
        ("SMTP_HOST", b"192.168.01.20", "DNS name"),
        ("SMTP_HOST", b"192.168.1", "DNS name"),
        ("SMTP_HOST", b"", "DNS name"),
        ("SMTP_HOST", SECRET + b"\x00.net", "control character"),
        ("SMTP_PORT", SECRET, "number"),
        ("SMTP_PORT", b"0", "1 to 65535"),
        ("SMTP_PORT", b"65536", "1 to 65535"),
        ("SMTP_PORT", b"70000", "1 to 65535"),
        ("SMTP_PORT", b"02525", "leading zero"),
        ("SMTP_PORT", b"0x9dd", "1 to 65535"),
        ("SMTP_PORT", b"25 25", "1 to 65535"),
        ("SMTP_PORT", b"", "1 to 65535"),
        ("SMTP_PORT", b"9" * 5000, "1 to 65535"),
        ("SMTP_USER_B64", SECRET + b"=", "base64"),
        ("SMTP_USER_B64", SECRET[:7], "base64"),
        ("SMTP_USER_B64", SECRET + b" " + SECRET, "base64"),
        ("SMTP_USER_B64", b"Zq==" + SECRET, "base64"),
        ("SMTP_USER_B64", SECRET + b"Zq7k=", "base64"),
        ("SMTP_USER_B64", SECRET + b"Z===", "base64"),
        ("SMTP_USER_B64", SECRET + b"-_Zq", "base64"),
        ("SMTP_PWD_B64", SECRET + b"*Zq7", "base64"),
        ("SMTP_PWD_B64", SECRET + b"\tZq7k", "control character"),
        ("SMTP_PWD_B64", SECRET * 125, "at most 997"),
        ("SMTP_HELO_DOMAIN", b"192.168.1.57", "DNS name"),
        ("SMTP_HELO_DOMAIN", b"[192.168.1.256]", "DNS name"),
        ("SMTP_HELO_DOMAIN", b"[" + SECRET + b"]", "DNS name"),
        ("SMTP_HELO_DOMAIN", b"#" + SECRET, "DNS name"),
        ("SMTP_HELO_DOMAIN", SECRET + b" example", "DNS name"),
        ("SMTP_HELO_DOMAIN", SECRET + b".example.", "DNS name"),
        ("SMTP_HELO_DOMAIN", b"", "DNS name"),
        ("MAIL_SENDER", SECRET + b"\x00", "control character"),
        ("MAIL_SENDER", b"Panel <" + SECRET + b"@example.net>", "without spaces, '<' or '>'"),
        ("MAIL_SENDER", SECRET + b"@example.net>", "without spaces, '<' or '>'"),
        ("MAIL_SENDER", b"<" + SECRET + b"@example.net", "without spaces, '<' or '>'"),
        ("MAIL_SENDER", b"caf\xc3\xa9" + SECRET + b"@example.net", "printable ASCII"),
        ("MAIL_SENDER", b"", "1 to 254"),
        ("MAIL_RECEIVER", SECRET + b"@example.net, boss@example.net", "without spaces"),
        ("MAIL_RECEIVER", b"caf\xc3\xa9" + SECRET + b"@example.net", "printable ASCII"),
        ("MAIL_RECEIVER", LONGEST_ADDRESS + b"e", "1 to 254"),
        ("MAIL_RECEIVER", b"", "1 to 254"),
        ("ACCEPTED_IDS", SECRET + b", 1, 2", "not a number"),
        ("ACCEPTED_IDS", b"02400027, 0x12D6877, 9999999", "leading zero (the first)"),
        ("ACCEPTED_IDS", b"2400027, 0x12D6877, 09999999", "leading zero (the third)"),
        ("ACCEPTED_IDS", b"2400027, 00, 9999999", "leading zero (the second)"),
        ("ACCEPTED_IDS", b"0x4000000, 0x12D6877, 9999999", "over 26 bits (the first)"),
        ("ACCEPTED_IDS", b"2400027, 67108864, 9999999", "over 26 bits (the second)"),
        ("ACCEPTED_IDS", b"2400027, 0x12D6877, " + b"9" * 5000, "over 26 bits (the third)"),
        ("ACCEPTED_IDS", b"2400027, 0x12D6877, 0", "card 0 (the third)"),
        ("ACCEPTED_IDS", b"2400027, 0x000, 9999999", "card 0 (the second)"),
        ("ACCEPTED_IDS", b"2400027, , 9999999", "not a number (the second card)"),
        ("ACCEPTED_IDS", b"2400027, 0x12D6877, 0x", "not a number"),
        ("ACCEPTED_IDS", b"2400027, 0x12D6877, 9999999u", "not a number"),
        ("ACCEPTED_IDS", b"2400027, 0x12D6877, -9999999", "not a number"),
        ("ACCEPTED_IDS", b"2400027, 0x12D6877, 1e6", "not a number"),
        ("ACCEPTED_IDS", b"2400027, 0x12D6877", "three card values"),
        ("ACCEPTED_IDS", b"2400027, 0x12D6877, 9999999, 1", "three card values"),
        ("ACCEPTED_IDS", b"2400027; 0x12D6877; 9999999", "three card values"),
        ("TIME_SERVER", SECRET, "IPv4 address"),
        ("TIME_SERVER", b"192.168.1." + SECRET, "IPv4 address"),
        ("TIME_SERVER", b"192.168.1.1 " + SECRET, "IPv4 address"),
        ("TIME_SERVER", b"192.168.1.256", "IPv4 address"),
        ("TIME_SERVER", b"192.168.1", "IPv4 address"),
        ("TIME_SERVER", b"192.168.1.1.1", "IPv4 address"),
        ("TIME_SERVER", b"1922.168.1.1", "IPv4 address"),
        ("TIME_SERVER", b"1" * 5000 + b".168.1.1", "IPv4 address"),
        ("TIME_SERVER", b"192.168.001.1", "IPv4 address"),
        ("TIME_SERVER", b"", "IPv4 address"),
        ("MAIL_RETRY_S", SECRET, "1 to 900"),
        ("MAIL_RETRY_S", b"0", "1 to 900"),
        ("MAIL_RETRY_S", b"901", "1 to 900"),
        ("MAIL_RETRY_S", b"-5", "1 to 900"),
        ("MAIL_RETRY_S", b"060", "leading zero"),
        ("MAIL_TEST_HOURS", b"0", "1 to 8760"),
        ("MAIL_TEST_HOURS", b"1.5", "1 to 8760"),
    ]

    def test_each_refused_value_names_the_file_line_and_setting_and_never_shows_the_value(self):
        for name, value, reason in self.CASES:
            with self.subTest(name=name, value=value):
                data = settings_file({name: value})
                run = Run(self, data)
                self.assertEqual(run.status, 1)
                message = run.message()
                self.assertTrue(message.startswith(f"Settings file: FILE:{line_of(data, name)}: {name} "), message)
                self.assertIn(reason, message)
                self.assertEqual(message.count("\n"), 1, "one line")
                self.assertNotIn(SECRET[:4].decode(), message)
                shown = value.strip(b" \t").decode("utf-8", "replace")
                if len(shown) >= 4:
                    self.assertNotIn(shown, message)
                self.assertFalse(os.path.exists(run.header_path))

    def test_a_broken_file_is_refused_without_showing_its_lines(self):
        data = settings_file()
        last = data.count(b"\n") + 1
        cases = [
            (b"WLAN_PWD " + SECRET + b"\n", "FILE:1: the line is not NAME = value"),
            (data + b"WLAN_PWD = " + SECRET + b"\n", f"FILE:{last}: WLAN_PWD is set twice"),
            (data + b"WLAN_PASS = " + SECRET + b"\n", f"FILE:{last}: unknown setting WLAN_PASS"),
            (b"WLAN_PWD = " + SECRET + b"\n", "FILE: WLAN_SSID is missing"),
        ]
        for data, reason in cases:
            with self.subTest(reason=reason):
                run = Run(self, data)
                self.assertEqual(run.status, 1)
                self.assertTrue(run.message().startswith("Settings file: " + reason), run.message())
                self.assertNotIn(SECRET[:4].decode(), run.message())


    def test_a_file_that_cannot_be_read_is_named(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        for source, why in ((os.path.join(folder.name, "corvane.settings"), "No such file or directory"),
                            (folder.name, "Is a directory")):
            with self.subTest(why=why):
                err = io.StringIO()
                with contextlib.redirect_stderr(err):
                    status = tool.main(["settings_header.py", source, os.path.join(folder.name, "h.h")])
                self.assertEqual(status, 1)
                self.assertEqual(err.getvalue(), f"Settings file: {source}: cannot be read: {why}\n")


class Digest(unittest.TestCase):
    """One short hash per setting: the same for a value however it is written, another for
    another value, and never the value itself."""

    def digests(self, overrides=None):
        run = Run(self, settings_file(overrides))
        self.assertEqual(run.status, 0, run.err)
        match = re.search(r'^#define CORVANE_SETTINGS_DIGEST "corvane-settings-digest: (.*)"$', run.header(), re.M)
        return dict(word.split("=") for word in match.group(1).split(" "))

    def test_each_setting_has_its_hash(self):
        base = self.digests()
        self.assertEqual(list(base), list(tool.FORMS))
        self.assertEqual(self.digests({"ACCEPTED_IDS": b"2400027,0x12d6877 , 0x98967F"}), base)
        other = self.digests({"WLAN_SSID": b"corvane lab", "MAIL_RETRY_S": b"30"})
        self.assertEqual([name for name in base if base[name] != other[name]], ["WLAN_SSID", "MAIL_RETRY_S"])
        self.assertNotIn("corvane", " ".join(other.values()))


if __name__ == "__main__":
    unittest.main()
