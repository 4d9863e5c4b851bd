"""The project's scripts and runnable helpers as a newcomer meets them: each answers --help
with its usage on standard output and exit status 0, and refuses a wrong argument with its
usage on standard error and a non-zero status, before it builds or runs anything. Each is
run as a file, so its run bit and its interpreter line are what is tested; one that needs a
Debian package (python3-aiosmtpd) names Debian's own python3.

Usage: python3 scripts_test.py SOURCE_DIR
"""

import base64
import os
import subprocess
import sys
import unittest

SOURCE = sys.argv.pop(1)

# (file, a wrong argument or None where every argument goes on to another program, the
# interpreter line)
BASH = "#!/usr/bin/env bash"
PYTHON = "#!/usr/bin/env python3"
DEBIAN_PYTHON = "#!/usr/bin/python3"
SCRIPTS = [
    ("scripts/bootstrap", "--no-such-option", BASH),
    ("scripts/compare-engines", "scenarios", BASH),
    ("scripts/demo", None, BASH),  # its arguments are corvane-sim's, which refuses a wrong one
    ("scripts/encode-login", "user", BASH),
    ("scripts/fuzz", "--help-me", BASH),
    ("scripts/fuzz", "ten", BASH),
    ("scripts/fuzz", "10 20", BASH),
    ("scripts/lint", "--build", BASH),
    ("scripts/lint", "build/a build/b", BASH),
    ("scripts/soak", "1", BASH),
    ("scripts/soak", "one 24", BASH),
    ("scripts/soak", "1 0", BASH),
    ("scripts/test", "--fast", BASH),
    ("tools/event_log.py", "--no-such-option", PYTHON),
    ("tools/lpc_image.py", "sign Corvane.bin", PYTHON),
    ("tools/settings_header.py", "--force a b", PYTHON),
    ("tests/chaos/chaos.py", "--no-such-option", PYTHON),
    ("tests/chaos/relay_way.py", "--no-such-option", PYTHON),
    ("tests/soak/soak.py", "--no-such-option", PYTHON),
    ("tests/campaign/campaign.py", "--no-such-option", PYTHON),
    ("tests/fixtures/chaos_relay.py", "--no-such-option", DEBIAN_PYTHON),
    ("tests/fixtures/smtp_server.py", "--no-such-option", DEBIAN_PYTHON),
]


def run(path, *args, stdin=b""):
    return subprocess.run([os.path.join(SOURCE, path), *args], cwd=SOURCE, input=stdin, capture_output=True,
                          timeout=60)


class Usage(unittest.TestCase):
    def test_every_script_keeps_its_run_bit_and_interpreter(self):
        for path, _, interpreter in SCRIPTS:
            with self.subTest(path):
                full = os.path.join(SOURCE, path)
                self.assertTrue(os.access(full, os.X_OK), "no run bit")
                with open(full, encoding="utf-8") as f:
                    self.assertEqual(f.readline().rstrip("\n"), interpreter)

    def test_help_prints_the_usage_and_exits_0(self):
        for path, _, _ in SCRIPTS:
            for flag in ("--help", "-h"):
                with self.subTest(path=path, flag=flag):
                    done = run(path, flag)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertTrue(done.stdout.startswith(b"usage: ") or b"\nusage: " in done.stdout, done.stdout)
                    self.assertIn(os.path.basename(path).encode(), done.stdout)

    def test_a_wrong_argument_is_refused_with_the_usage(self):
        for path, wrong, _ in SCRIPTS:
            if wrong is None:
                continue
            with self.subTest(path=path, argument=wrong):
                done = run(path, *wrong.split(" "))
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(b"usage: ", done.stderr)
                self.assertEqual(done.stdout, b"")


class EncodeLogin(unittest.TestCase):
    def test_the_typed_values_are_kept_byte_for_byte(self):
        user, password = b" panel@example.net\t", b"  a \\b\\ c  "
        done = run("scripts/encode-login", stdin=user + b"\n" + password + b"\n")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, b"SMTP_USER_B64 = " + base64.b64encode(user) + b"\nSMTP_PWD_B64 = " +
                         base64.b64encode(password) + b"\n")
        self.assertNotIn(b"panel", done.stderr)


if __name__ == "__main__":
    unittest.main()
