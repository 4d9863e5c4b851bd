"""Tests of the settings step: values reach the header byte for byte, and a value the
WiFly module cannot carry is refused with an error that names the setting and never
shows the value.

Usage: python3 settings_header_test.py PATH/settings_header.py
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

TOOL = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), "..", "..", "tools", "settings_header.py")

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


def settings_file(overrides=None, line_end=b"\n"):
    values = dict(BASE)
    values.update(overrides or {})
    return b"".join(name.encode() + b" = " + value + line_end for name, value in values.items())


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


class Run:
    def __init__(self, case, data):
        self.folder = tempfile.TemporaryDirectory()
        case.addCleanup(self.folder.cleanup)
        source = os.path.join(self.folder.name, "corvane.settings")
        self.header_path = os.path.join(self.folder.name, "generated", "corvane_settings.h")
        with open(source, "wb") as f:
            f.write(data)
        result = subprocess.run([sys.executable, "-B", TOOL, source, self.header_path], capture_output=True)
        self.status, self.out, self.err = result.returncode, result.stdout, result.stderr

    def header(self):
        with open(self.header_path, encoding="ascii") as f:
            return f.read()

    def text(self, name):
        match = re.search(r'^#define ' + name + r'_TEXT "(.*)"$', self.header(), re.M)
        return c_string(match.group(1))


class Accepted(unittest.TestCase):
    def test_values_reach_the_header_byte_for_byte(self):
        cases = {
            "WLAN_SSID": b' Our "lab" @HOME@ \\net ',
            "WLAN_PWD": b"p@ss@word @WLAN_SSID@ \"q\" \\b\\ ",
            "MAIL_RECEIVER": b"caf\xc3\xa9@example.net  ",
            "SMTP_HELO_DOMAIN": b"#not-a-comment ?? ",
        }
        for line_end in (b"\n", b"\r\n"):
            run = Run(self, settings_file(cases, line_end))
            self.assertEqual(run.status, 0, run.err)
            for name, value in cases.items():
                self.assertEqual(run.text(name), value, (name, line_end))
            self.assertIn("#define SMTP_PORT 2525\n", run.header())
            self.assertIn("#define ACCEPTED_IDS_LIST 0x0249F1Bu, 0x12D6877u, 9999999u\n", run.header())

    def test_pass_phrases_and_network_names_at_their_limits(self):
        for name, value in [("WLAN_PWD", b"8 chars!"), ("WLAN_PWD", b"x" * 63), ("WLAN_PWD", b"0123456789abcDEF" * 4),
                            ("WLAN_SSID", b"s" * 32), ("WLAN_SSID", b"\xc3\xa9t\xc3\xa9")]:
            run = Run(self, settings_file({name: value}))
            self.assertEqual(run.status, 0, (name, value, run.err))
            self.assertEqual(run.text(name), value)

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
        data = settings_file()
        with open(os.path.join(run.folder.name, "corvane.settings"), "wb") as f:
            f.write(data)
        subprocess.run([sys.executable, "-B", TOOL, os.path.join(run.folder.name, "corvane.settings"),
                        run.header_path], check=True)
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
        ("MAIL_SENDER", SECRET + b"\x00", "control character"),
        ("SMTP_PORT", SECRET, "number"),
        ("ACCEPTED_IDS", SECRET + b", 1, 2", "not a number"),
        ("TIME_SERVER", SECRET, "IPv4 address"),
        ("TIME_SERVER", b"192.168.1." + SECRET, "IPv4 address"),
        ("TIME_SERVER", b"192.168.1.1 " + SECRET, "IPv4 address"),
        ("TIME_SERVER", b"192.168.1.256", "IPv4 address"),
        ("TIME_SERVER", b"192.168.1", "IPv4 address"),
        ("TIME_SERVER", b"192.168.1.1.1", "IPv4 address"),
        ("TIME_SERVER", b"1922.168.1.1", "IPv4 address"),
        ("TIME_SERVER", b"", "IPv4 address"),
        ("MAIL_RETRY_S", SECRET, "1 to 900"),
        ("MAIL_RETRY_S", b"0", "1 to 900"),
        ("MAIL_RETRY_S", b"901", "1 to 900"),
        ("MAIL_RETRY_S", b"-5", "1 to 900"),
        ("MAIL_TEST_HOURS", b"0", "1 to 8760"),
        ("MAIL_TEST_HOURS", b"1.5", "1 to 8760"),
    ]

    def test_each_refused_value_names_its_setting_and_never_shows_the_value(self):
        for name, value, reason in self.CASES:
            run = Run(self, settings_file({name: value}))
            self.assertEqual(run.status, 1, (name, value))
            message = run.err.decode()
            self.assertTrue(message.startswith("Settings file: "), message)
            self.assertIn(name, message)
            self.assertIn(reason, message)
            self.assertNotIn(SECRET[:4], run.err + run.out)
            self.assertFalse(os.path.exists(run.header_path), name)

    def test_a_broken_file_is_refused_without_showing_its_lines(self):
        cases = [
            (b"WLAN_PWD " + SECRET + b"\n", "not NAME = value"),
            (settings_file() + b"WLAN_PWD = " + SECRET + b"\n", "WLAN_PWD is set twice"),
            (settings_file() + b"WLAN_PASS = " + SECRET + b"\n", "unknown setting WLAN_PASS"),
            (b"WLAN_PWD = " + SECRET + b"\n", "WLAN_SSID is missing"),
        ]
        for data, reason in cases:
            run = Run(self, data)
            self.assertEqual(run.status, 1, reason)
            self.assertIn(reason, run.err.decode())
            self.assertNotIn(SECRET[:4], run.err + run.out)


if __name__ == "__main__":
    unittest.main()
