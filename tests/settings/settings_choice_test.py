"""Which settings a build uses, configured in folders of its own: a test build (the host
preset) is built from the tests' fixed settings whatever the installation's settings hold,
so its tests pass with any valid corvane.settings; the board image from the installation's,
warning when they are the example's; the configure step names the file it used and never a
value; a settings file that changes configures the build again.

The installation's settings are given as CORVANE_SETTINGS_FILE, which stands for
corvane.settings: the source folder is shared and stays as it is.

Usage: python3 settings_choice_test.py CMAKE SOURCE_DIR WORK_DIR
"""

import os
import re
import shutil
import subprocess
import sys
import unittest

CMAKE, SOURCE, WORK = sys.argv[1:4]
del sys.argv[1:4]
INSTALLATIONS = os.path.join(SOURCE, "tests", "settings", "installations")
EXAMPLE = os.path.join(SOURCE, "corvane.settings.example")
TOOL = os.path.join(SOURCE, "tools", "settings_header.py")


def installations():
    return sorted(os.path.join(INSTALLATIONS, name) for name in os.listdir(INSTALLATIONS))


def configure(folder, preset, *definitions):
    """Configures a fresh build folder; returns (exit status, everything it printed)."""
    shutil.rmtree(folder, ignore_errors=True)
    done = subprocess.run([CMAKE, "--preset", preset, "-B", folder, *(f"-D{d}" for d in definitions)],
                          cwd=SOURCE, capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


def generated(folder):
    with open(os.path.join(folder, "generated", "corvane_settings.h"), encoding="ascii") as f:
        return f.read()


def header_of(settings, folder):
    """The header the settings step makes of a file, as a reference."""
    path = os.path.join(folder, "reference.h")
    subprocess.run([sys.executable, "-B", TOOL, settings, path], check=True)
    with open(path, encoding="ascii") as f:
        return f.read()


def values_of(settings):
    """The values of a settings file that could show in a message (long enough to tell)."""
    with open(settings, encoding="utf-8") as f:
        lines = [line.split("=", 1) for line in f if "=" in line and not line.lstrip().startswith("#")]
    return [value.strip() for _, value in lines if len(value.strip()) >= 6]


def configured(case, preset, settings):
    """A fresh build folder of `preset` for an installation's settings, configured; its
    messages show none of their values."""
    folder = os.path.join(WORK, f"{preset}-{os.path.basename(settings)}")
    status, out = configure(folder, preset, f"CORVANE_SETTINGS_FILE={settings}")
    case.assertEqual(status, 0, out)
    for value in values_of(settings):
        case.assertNotIn(value, out)
    return folder, out


class TestBuild(unittest.TestCase):
    """The host preset's build for every installation: the tests' settings, byte for byte."""

    def test_its_settings_are_the_tests_whatever_the_installation_holds(self):
        for settings in installations():
            with self.subTest(os.path.basename(settings)):
                folder, out = configured(self, "host", settings)
                self.assertEqual(generated(folder), header_of(EXAMPLE, WORK))
                with open(os.path.join(folder, "generated", "settings_file"), encoding="utf-8") as f:
                    self.assertEqual(f.read(), EXAMPLE + "\n")
                self.assertIn(f"-- Settings: {EXAMPLE}, the tests' fixed settings", out)
                self.assertIn(f"{settings} goes into the board image and the demo", out)


class BoardImage(unittest.TestCase):
    def test_it_is_built_from_the_installations_settings(self):
        for settings in installations():
            with self.subTest(os.path.basename(settings)):
                folder, out = configured(self, "lpc1768", settings)
                self.assertEqual(generated(folder), header_of(settings, WORK))
                self.assertIn(f"-- Settings: {settings}\n", out)
                self.assertNotIn("example settings", out)

    def test_from_the_example_it_warns(self):
        folder = os.path.join(WORK, "arm-example")
        status, out = configure(folder, "lpc1768", f"CORVANE_SETTINGS_FILE={EXAMPLE}")
        self.assertEqual(status, 0, out)
        self.assertIn(f"-- Settings: {EXAMPLE}\n", out)
        self.assertRegex(out, r"CMake Warning[^\n]*\n\s+Settings: the board image is built from the example")

    def test_a_changed_settings_file_configures_again(self):
        folder = os.path.join(WORK, "arm-changed")
        settings = os.path.join(WORK, "changed.settings")
        shutil.copyfile(os.path.join(INSTALLATIONS, "other_cards.settings"), settings)
        self.assertEqual(configure(folder, "lpc1768", f"CORVANE_SETTINGS_FILE={settings}")[0], 0)
        before = generated(folder)
        with open(settings, "a", encoding="utf-8") as f:
            f.write("# a later edit\n")
        with open(settings, encoding="utf-8") as f:
            text = f.read().replace("ACCEPTED_IDS = 1234567,", "ACCEPTED_IDS = 7654321,")
        with open(settings, "w", encoding="utf-8") as f:
            f.write(text)
        # Ninja makes its own build file first: that step is the configure.
        done = subprocess.run([CMAKE, "--build", folder, "--target", "build.ninja"], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn(f"-- Settings: {settings}", done.stdout)
        after = generated(folder)
        self.assertNotEqual(before, after)
        self.assertIn("7654321u", after)

    def test_a_refused_setting_names_the_file_and_the_line_never_the_value(self):
        folder = os.path.join(WORK, "arm-refused")
        settings = os.path.join(WORK, "refused.settings")
        with open(os.path.join(INSTALLATIONS, "other_cards.settings"), encoding="utf-8") as f:
            lines = f.read().splitlines()
        number = next(i for i, line in enumerate(lines, start=1) if line.startswith("WLAN_PWD"))
        lines[number - 1] = "WLAN_PWD = Qx7$short"
        with open(settings, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        status, out = configure(folder, "lpc1768", f"CORVANE_SETTINGS_FILE={settings}")
        self.assertNotEqual(status, 0)
        self.assertIn(f"Settings file: {settings}:{number}: WLAN_PWD holds a '$'", re.sub(r"\s*\n\s*", " ", out))
        self.assertNotIn("Qx7", out)


if __name__ == "__main__":
    os.makedirs(WORK, exist_ok=True)
    unittest.main()
