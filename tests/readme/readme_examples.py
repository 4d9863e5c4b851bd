#!/usr/bin/env python3
"""The README's examples, each played or checked, so that none goes stale.

Every fenced block of the README comes right after a marker that says what it is:

  <!-- example: scenario FILE -->     a scenario, kept as FILE in the work folder; unless a
                                      transcript of the native engine plays it, corvane-sim
                                      plays it and its expectations must hold
  <!-- example: transcript [image] [status=N] [tty TYPED,...] -->
                                      `$ command` lines, each followed by what it shows; each runs
                                      in the work folder (in a terminal, typing TYPED, with `tty`)
                                      and every shown line must come, in order: lines shown
                                      together are consecutive, `...` stands for any lines; each
                                      command exits with N (default 0; N,M,... for each in turn)
  <!-- example: commands -->          shell commands: each names a program of the tree, of the
                                      build or of the board, only options that program offers,
                                      presets, test names and labels that exist, files that exist
  <!-- example: trace SCENARIO -->    records of the trace of SCENARIO, in order
  <!-- example: usage -->             a line of `corvane-sim --help`
  <!-- example: printed -->           what a run too long for the suite printed: its commands are
                                      checked as `commands` are

The README's contents must lead to its headings, and its table of corvane-sim's options must be
the options `--help` lists. `--engine image` runs the transcripts marked `image` (they play the
board image), `--engine native` everything else.
"""

import argparse
import json
import os
import pty
import re
import select
import shlex
import shutil
import subprocess
import sys
import termios
import time

MARKER = re.compile(r"^<!-- example: (.*?) -->$")
FENCE = re.compile(r"^```")
# External programs the README shows for the board (a flash programmer, a waveform viewer) or
# the shell; the test machine need not have them, so only their file arguments are checked.
EXTERNAL = {"openocd", "lpc21isp", "gtkwave", "cp"}
# Options whose value is a file the command writes, so it need not exist before.
WRITTEN = {"--trace", "--vcd", "--flash", "--flash-before-cut", "--flash-after-cut", "--messages", "--log",
           "--work", "-B"}
TREE_FOLDERS = ("app/", "lib/", "platform/", "rtos/", "sim/", "tests/", "scenarios/", "tools/", "scripts/",
                "cmake/")


class Readme:
    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            self.lines = f.read().split("\n")
        self.blocks = []  # (line number of the fence, marker words, block lines)
        self.unmarked = []
        i = 0
        while i < len(self.lines):
            if FENCE.match(self.lines[i]):
                start = i
                i += 1
                while i < len(self.lines) and not FENCE.match(self.lines[i]):
                    i += 1
                marker = MARKER.match(self.lines[start - 1]) if start > 0 else None
                body = self.lines[start + 1:i]
                if marker:
                    self.blocks.append((start + 1, shlex.split(marker.group(1)), body))
                else:
                    self.unmarked.append(start + 1)
            i += 1


class Checker:
    def __init__(self, args):
        self.args = args
        self.tree = os.path.abspath(args.tree)
        self.failures = []
        self.checked = 0
        self._helps = {}
        self._presets = None

    def fail(self, line, message):
        self.failures.append(f"README.md:{line}: {message}")

    # Paths of the tree and of the builds the README names as `build/<preset>/...`.
    def mapped(self, word):
        for preset, folder in (("host", self.args.build), ("bench", self.args.build),
                               ("lpc1768", self.args.image_dir)):
            prefix = f"build/{preset}"
            if word == prefix or word.startswith(prefix + "/"):
                return folder + word[len(prefix):]
        return None

    def resolved(self, word, work=None):
        if work and os.path.exists(os.path.join(work, word)):
            return word
        built = self.mapped(word)
        if built:
            return built
        if word.startswith(TREE_FOLDERS) or os.path.exists(os.path.join(self.tree, word)):
            return os.path.join(self.tree, word)
        return word

    def help_options(self, program):
        if program not in self._helps:
            command = [self.args.python, program] if program.endswith(".py") else [program]
            out = subprocess.run(command + ["--help"], capture_output=True, text=True, timeout=60)
            self._helps[program] = set(re.findall(r"(?<![\w-])(--?[a-zA-Z][\w-]*)", out.stdout + out.stderr))
        return self._helps[program]

    def presets(self):
        if self._presets is None:
            with open(os.path.join(self.tree, "CMakePresets.json"), encoding="utf-8") as f:
                data = json.load(f)
            self._presets = {kind: {p["name"] for p in data.get(kind, [])}
                             for kind in ("configurePresets", "buildPresets", "testPresets")}
        return self._presets

    def tests_matching(self, selection):
        out = subprocess.run(["ctest", "--test-dir", self.args.build, "-N"] + selection, capture_output=True,
                             text=True, timeout=300)
        return re.findall(r"^\s*Test\s+#\d+: (\S+)", out.stdout, re.M)

    # One simple command (no `&&`, no `|`), as words.
    def check_command(self, line, words):
        while words and re.match(r"^[A-Z_]+=", words[0]):
            words = words[1:]
        if not words:
            return
        program, rest = words[0], words[1:]
        if program in ("python3", "python"):
            program, rest = rest[0], rest[1:]
        self.checked += 1
        for i, word in enumerate(words):
            for part in word.split():
                if (part.startswith(TREE_FOLDERS) or part.startswith("build/")) and "<" not in part \
                        and not (i > 0 and words[i - 1] in WRITTEN):
                    if not os.path.exists(self.resolved(part)):
                        self.fail(line, f"{part} does not exist")
        if program in EXTERNAL:
            return
        if program == "cmake":
            self.check_cmake(line, rest)
        elif program == "ctest":
            self.check_ctest(line, rest)
        elif program in ("corvane-sim", "scripts/demo") or program.endswith("/corvane-sim"):
            self.check_options(line, self.args.sim, rest)
        elif program.endswith(".py"):
            self.check_options(line, self.resolved(program), rest)
        elif program.startswith("scripts/"):
            if not os.access(os.path.join(self.tree, program), os.X_OK):
                self.fail(line, f"{program} is no script of the tree")
        elif program.startswith("build/"):
            if not os.access(self.resolved(program), os.X_OK):
                self.fail(line, f"{program} is no program of the build")
        else:
            self.fail(line, f"{program}: a program the test does not know")

    def check_options(self, line, program, rest):
        offered = self.help_options(program)
        for word in rest:
            option = word.split("=")[0]
            if option.startswith("-") and option not in offered:
                self.fail(line, f"{os.path.basename(program)} offers no option {option}")

    def check_cmake(self, line, rest):
        presets = self.presets()
        kind = "buildPresets" if "--build" in rest else "configurePresets"
        for i, word in enumerate(rest):
            if word == "--preset" and rest[i + 1] not in presets[kind]:
                self.fail(line, f"no {kind[:-7]} preset {rest[i + 1]}")

    def check_ctest(self, line, rest):
        selection = []
        for i, word in enumerate(rest):
            if word == "--preset" and rest[i + 1] not in self.presets()["testPresets"]:
                self.fail(line, f"no test preset {rest[i + 1]}")
            if word in ("-R", "-L", "-LE", "-E"):
                selection += [word, rest[i + 1]]
        if selection and not self.tests_matching(selection):
            self.fail(line, f"ctest {' '.join(selection)} selects no test")

    # Commands, one a line (`\` joins lines); in what a run printed, only the `$ ` lines.
    def check_commands(self, line, body, prompted_only=False):
        text = "\n".join(body).replace("\\\n", " ")
        for offset, command in enumerate(text.split("\n")):
            command = command.strip()
            if command.startswith("$ "):
                command = command[2:]
            elif prompted_only or not command or command.startswith("#") or not re.match(r"^[\w./-]", command):
                continue
            try:
                words = shlex.split(command, comments=True)
            except ValueError as e:
                self.fail(line + offset, f"the command does not parse: {e}")
                continue
            simple = []
            for word in words + ["&&"]:
                if word in ("&&", "||", "|", ";"):
                    self.check_command(line + offset, simple)
                    simple = []
                else:
                    simple.append(word)

    # A command of a transcript, as it runs in the work folder.
    def argv(self, words, work):
        program = words[0]
        if program == "corvane-sim" or program.endswith("/corvane-sim"):
            first = [self.args.sim]
        elif program.endswith(".py"):
            first = [self.args.python, "-B", os.path.join(work, self.resolved(program, work))]
        else:
            first = [self.resolved(program, work)]
        return first + [self.resolved(word, work) if not word.startswith("-") else word for word in words[1:]]

    def run(self, argv, work, typed):
        if typed is None:
            done = subprocess.run(argv, cwd=work, capture_output=True, text=True, timeout=self.args.timeout)
            return done.returncode, (done.stdout + done.stderr).split("\n")
        pid, fd = pty.fork()
        if pid == 0:
            # What is typed before the program reads it must not show either: no echo at all,
            # as while the program reads without echo.
            attributes = termios.tcgetattr(0)
            attributes[3] &= ~termios.ECHO
            termios.tcsetattr(0, termios.TCSANOW, attributes)
            os.chdir(work)
            os.execv(argv[0], argv)
        output = b""
        for text in typed:
            time.sleep(0.3)
            os.write(fd, text.encode() + b"\n")
        while True:
            ready, _, _ = select.select([fd], [], [], self.args.timeout)
            if not ready:
                break
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            output += chunk
        _, status = os.waitpid(pid, 0)
        return os.waitstatus_to_exitcode(status), output.decode(errors="replace").replace("\r", "").split("\n")

    def transcript(self, line, words, body, work):
        typed = words[words.index("tty") + 1].split(",") if "tty" in words else None
        statuses = next(([int(n) for n in w[7:].split(",")] for w in words if w.startswith("status=")), [0])
        steps = []
        for offset, text in enumerate(body):
            if text.startswith("$ "):
                steps.append((line + 1 + offset, text[2:], []))
            elif steps:
                steps[-1][2].append(text)
            else:
                self.fail(line, "a transcript begins with its `$ command`")
                return
        for number, (command_line, command, shown) in enumerate(steps):
            expected_status = statuses[min(number, len(statuses) - 1)]
            self.checked += 1
            status, output = self.run(self.argv(shlex.split(command), work), work, typed)
            missing = missing_lines(shown, output)
            if missing is not None:
                self.fail(command_line, f"`{command}` did not show {missing!r}; it showed:\n"
                          + "\n".join("    " + o for o in output[-40:]))
            if status != expected_status:
                self.fail(command_line, f"`{command}` exited with status {status}, not {expected_status}; it showed:\n"
                          + "\n".join("    " + o for o in output[-40:]))

    def trace(self, line, words, body, work):
        self.checked += 1
        trace = os.path.join(work, "example-trace.jsonl")
        subprocess.run([self.args.sim, "--trace", trace, self.resolved(words[1], work)], cwd=work,
                       capture_output=True, timeout=self.args.timeout)
        with open(trace, encoding="utf-8") as f:
            records = f.read().split("\n")
        at = 0
        for offset, record in enumerate(body):
            try:
                at = records.index(record, at) + 1
            except ValueError:
                self.fail(line + 1 + offset, f"{words[1]}'s trace holds no record {record} after the ones above")

    def usage(self, line, body):
        self.checked += 1
        out = subprocess.run([self.args.sim, "--help"], capture_output=True, text=True, timeout=60).stdout
        for offset, shown in enumerate(body):
            if shown not in out.split("\n") and "usage: " + shown not in out.split("\n"):
                self.fail(line + 1 + offset, f"`corvane-sim --help` shows no line {shown!r}")


def missing_lines(shown, output):
    """The first shown line that does not come where the transcript shows it, or None."""
    groups, group = [], []
    for text in shown:
        if text.strip() == "...":
            groups.append(group)
            group = []
        else:
            group.append(text.rstrip())
    groups.append(group)
    output = [o.rstrip() for o in output]
    at = 0
    for group in groups:
        if not group:
            continue
        found = next((i for i in range(at, len(output) - len(group) + 1) if output[i:i + len(group)] == group), None)
        if found is None:
            for text in group:
                if text not in output[at:]:
                    return text
            return group[0]
        at = found + len(group)
    return None


def anchor(heading):
    text = heading.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def check_contents(readme, checker):
    anchors = {anchor(l.lstrip("#")) for l in readme.lines if re.match(r"^#{2,4} ", l)}
    for number, text in enumerate(readme.lines, 1):
        for target in re.findall(r"\]\(#([^)]+)\)", text):
            checker.checked += 1
            if target not in anchors:
                checker.fail(number, f"the link #{target} leads to no heading")


def check_options_table(readme, checker):
    start = readme.lines.index("| Option | Effect |")
    listed = set()
    for text in readme.lines[start + 2:]:
        if not text.startswith("|"):
            break
        listed |= set(re.findall(r"`(--[\w-]+)", text.split("|")[1]))
    offered = {o for o in checker.help_options(checker.args.sim) if o.startswith("--")}
    checker.checked += 1
    if listed != offered:
        checker.fail(start + 1, f"the options table lists {sorted(listed - offered)} that --help does not, "
                     f"and leaves out {sorted(offered - listed)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--readme", required=True)
    parser.add_argument("--tree", required=True, help="the source tree")
    parser.add_argument("--sim", required=True, help="corvane-sim of the build")
    parser.add_argument("--build", required=True, help="the host build's folder")
    parser.add_argument("--image-dir", required=True, help="the lpc1768 build's folder")
    parser.add_argument("--work", required=True)
    parser.add_argument("--engine", choices=("native", "image"), required=True)
    parser.add_argument("--python", default=sys.executable)
    parser.add_argument("--timeout", type=float, default=600)
    args = parser.parse_args()
    args.sim, args.build, args.image_dir = (os.path.abspath(p) for p in (args.sim, args.build, args.image_dir))
    # Each run starts from an empty folder: a transcript's flash file is the one its own runs made.
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    work = os.path.abspath(args.work)

    readme = Readme(args.readme)
    checker = Checker(args)
    for number in readme.unmarked:
        checker.fail(number, "a block without its `<!-- example: ... -->` marker")

    scenarios, played = {}, set()
    for number, words, body in readme.blocks:
        if words[0] == "scenario":
            with open(os.path.join(work, words[1]), "w", encoding="utf-8") as f:
                f.write("\n".join(body) + "\n")
            scenarios[words[1]] = number
        elif words[0] == "transcript" and "image" not in words:
            played |= {w for text in body if text.startswith("$ ") for w in shlex.split(text[2:])}

    native = args.engine == "native"
    for number, words, body in readme.blocks:
        kind = words[0]
        if kind == "transcript":
            if ("image" in words) != native:
                checker.transcript(number, words, body, work)
        elif not native:
            continue
        elif kind in ("commands", "printed"):
            checker.check_commands(number, body, prompted_only=kind == "printed")
        elif kind == "trace":
            checker.trace(number, words, body, work)
        elif kind == "usage":
            checker.usage(number, body)
        elif kind != "scenario":
            checker.fail(number, f"an example of no known kind: {kind}")
    if native:
        for name, number in scenarios.items():
            if name not in played:
                checker.transcript(number - 1, ["transcript"], [f"$ corvane-sim {name}"], work)
        check_contents(readme, checker)
        check_options_table(readme, checker)

    for failure in checker.failures:
        print(failure)
    print(f"readme: {checker.checked} example(s) checked on the {args.engine} engine, "
          f"{len(checker.failures)} failure(s)")
    return 1 if checker.failures or not checker.checked else 0


if __name__ == "__main__":
    sys.exit(main())
