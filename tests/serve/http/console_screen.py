"""The console as a terminal shows it, from the trace's `console` records (the bytes of UART1),
by the simulator's own rules: LF starts a new line, CR goes back to column 0 and what follows
overwrites, BS goes back one column, TAB goes to the next multiple of 8, other control bytes
move nothing, a broken UTF-8 sequence shows as U+FFFD. And the console lines of a
`corvane-sim --timestamps` run, with their virtual times.
"""

import json
import re

REPLACEMENT = "\ufffd"
STAMP = re.compile(r"^\[ *(\d+)\.(\d{6})\] (.*)$")


class Screen:
    def __init__(self):
        self.lines = []  # completed lines, empty ones included
        self._cells = []
        self._column = 0
        self._pending = b""
        self._needed = 0

    def feed(self, data):
        for c in data:
            if self._needed:
                if c & 0xC0 == 0x80:
                    self._pending += bytes([c])
                    self._needed -= 1
                    if not self._needed:
                        self._put(self._pending.decode("utf-8", "replace"))
                    continue
                self._needed = 0
                self._put(REPLACEMENT)
            if c == 0x0A:
                self.lines.append("".join(self._cells))
                self._cells, self._column = [], 0
            elif c == 0x0D:
                self._column = 0
            elif c == 0x08:
                self._column = max(0, self._column - 1)
            elif c == 0x09:
                self._put(" ")
                while self._column % 8:
                    self._put(" ")
            elif c < 0x20 or c == 0x7F:
                pass
            elif c < 0x80:
                self._put(chr(c))
            elif c & 0xE0 == 0xC0 or c & 0xF0 == 0xE0 or c & 0xF8 == 0xF0:
                self._pending = bytes([c])
                self._needed = 1 if c & 0xE0 == 0xC0 else 2 if c & 0xF0 == 0xE0 else 3
            else:
                self._put(REPLACEMENT)

    def _put(self, cell):
        if self._column < len(self._cells):
            self._cells[self._column] = cell
        else:
            self._cells.append(cell)
        self._column += 1

    def open_line(self):
        """The line still being written ("" for none)."""
        return "".join(self._cells) + (REPLACEMENT if self._needed else "")


def trace_console(trace_path):
    """(completed non-empty lines, the open line) of a trace file's console records."""
    screen = Screen()
    with open(trace_path, encoding="utf-8", errors="surrogateescape") as f:
        for line in f:
            record = json.loads(line)
            if record.get("kind") == "console":
                screen.feed(record["text"].encode("utf-8", "surrogateescape"))
    return [line for line in screen.lines if line], screen.open_line()


def stamped_lines(stdout):
    """(t_us, text) of each stamped console line of a --timestamps run's output."""
    lines = []
    for line in stdout.splitlines():
        match = STAMP.match(line)
        if match:
            lines.append((int(match.group(1)) * 1_000_000 + int(match.group(2)), match.group(3)))
    return lines
