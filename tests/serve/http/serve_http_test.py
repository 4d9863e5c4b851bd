#!/usr/bin/env python3
"""corvane-sim --serve over plain HTTP: the protocol the page and any other client rely on.

Each group starts its own served board (`--serve 0` on 127.0.0.1, stopped with SIGINT) and checks:

  inputs    good scenario lines applied at a virtual time, with what the board shows of each;
            bad ones refused with the scenario parser's own message, none applied
  hygiene   malformed HTTP answered 4xx while the board runs on; unknown paths, wrong methods,
            bodies over the limit; the board's fixed description
  tabs      two event streams see the same records; one closing leaves the other running; a
            stream opened later gets the whole history from power-up
  secrets   no login or pass phrase of the settings reaches the event stream of a run that mails
  keep-up   at 10x the stream's console lines are the trace's, none dropped, none doubled, at
            the virtual times a --timestamps run gives
  controls  pause holds virtual time, step runs one second and pauses, run max runs on
            unpaced, bad words refused
  address   the listening address: a warning for a non-loopback one, refusals of bad ones
  replay    the recording of a session replays with all its expectations held (replay-image:
            on the emulated engine)

Every wait is bounded in wall time; what is asserted is content and virtual time.
"""

import argparse
import base64
import json
import os
import re
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from console_screen import stamped_lines, trace_console  # noqa: E402
from served_board import ServedBoard, run_sim  # noqa: E402

# A scenario without timed lines: what the board does comes from the tests' requests alone.
QUIET_SCENARIO = "# No timed lines: every input comes over HTTP.\n"

# The observed pads /api/board lists, in order, with their roles.
# How far a reader pulse may stand from its time (see frame_at).
PULSE_SLACK_US = 20
PADS = [("P0.0", "armed_indicator"), ("P0.6", "disarmed_indicator"), ("P0.7", "alarm_a"), ("P0.8", "alarm_b"),
        ("P0.9", "door_strike"), ("P1.30", "wifly_reset"), ("P2.10", "wiegand_data0"), ("P2.11", "wiegand_data1"),
        ("P2.12", "button"), ("P0.1", "door_contact"), ("P0.2", "motion_detector")]
SPEEDS = ["1x", "10x", "max"]

# The firmware's tasks poll the sensors and the reader from about 10.4 s of virtual time on.
STARTED_US = 11_000_000
TIME = re.compile(r"^(\d+(?:\.\d+)?)(s|ms|us|ns)$")
UNIT_US = {"s": 1_000_000, "ms": 1_000, "us": 1, "ns": 0.001}


class Checks:
    """Failures of one group, each with what was sent and what came back; the group goes on
    after a failed check, so that one run shows every departure from the contract."""

    def __init__(self):
        self.failures = []

    def check(self, holds, message):
        if not holds:
            self.failures.append(message)
        return holds

    def equal(self, got, want, what):
        return self.check(got == want, f"{what}: got {got!r}, want {want!r}")


class Settings:
    """The build's settings file (NAME = value lines)."""

    def __init__(self, path):
        self.values = {}
        with open(path, encoding="utf-8") as f:
            for line in f:
                line = line.strip()
                if line and not line.startswith("#") and "=" in line:
                    name, _, value = line.partition("=")
                    self.values[name.strip()] = value.strip()

    def cards(self):
        return [f"0x{int(text.strip(), 0):07X}" for text in self.values["ACCEPTED_IDS"].split(",")]

    def secrets(self):
        """Every form of the login and the pass phrase that must never reach a client."""
        user_b64, password_b64 = self.values["SMTP_USER_B64"], self.values["SMTP_PWD_B64"]
        phrase = self.values["WLAN_PWD"]
        forms = {
            "the SMTP password": base64.b64decode(password_b64).decode("utf-8"),
            "the SMTP password in base64": password_b64,
            "the SMTP user in base64": user_b64,
            "the SMTP user": base64.b64decode(user_b64).decode("utf-8"),
            "the Wi-Fi pass phrase": phrase,
            "the Wi-Fi pass phrase as the module takes it": phrase.replace(" ", "$"),
        }
        unique = {}
        for what, text in forms.items():
            if text and text not in unique.values():
                unique[what] = text
        return unique


def time_us(text):
    match = TIME.match(text)
    return None if match is None else round(float(match.group(1)) * UNIT_US[match.group(2)])


def write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


def served(ctx, name, scenario=QUIET_SCENARIO, serve="0", args=()):
    """A served board playing SCENARIO, its files in the work folder's NAME."""
    path = write(os.path.join(ctx.work, name + ".scn"), scenario)
    return ServedBoard(ctx.sim, os.path.join(ctx.work, name), name, serve, [*args, path])


def started(board):
    """A tab's event stream once the firmware has started, the board running at max."""
    stream = board.open_stream()
    board.control("run max")
    stream.wait_until_virtual(STARTED_US)
    return stream


def pins(records, name, level=None):
    return [r for r in records if r.get("kind") == "pin" and r.get("pin") == name
            and (level is None or r.get("level") == level)]


# ---- inputs ------------------------------------------------------------------------------------

def falls(pin, count):
    """What an input shows: `count` falling edges of `pin` in the 300 ms from its time, the first
    at that time."""
    def shown(checks, line, t_us, records, console):
        window = [r for r in pins(records, pin, 0) if t_us <= r["t_us"] < t_us + 300_000]
        checks.equal(len(window), count, f"{line!r}: falls of {pin} in the 300 ms from {t_us} us")
        if window:
            checks.check(window[0]["t_us"] - t_us < 1_000,
                         f"{line!r}: {pin} fell at {window[0]['t_us']} us, the input was applied at {t_us} us")
    shown.window_us = 300_000
    return shown


def frame_at(interval_us):
    """A Wiegand-26 frame: 26 pulses on DATA0 (P2.10) or DATA1 (P2.11), `interval_us` apart."""
    def shown(checks, line, t_us, records, console):
        pulses = sorted([r["t_us"] for r in pins(records, "P2.10", 0) + pins(records, "P2.11", 0)
                         if r["t_us"] >= t_us])
        checks.equal(len(pulses), 26, f"{line!r}: reader pulses")
        # Records are in whole microseconds, cut from the board's 10 ns clock, and the native
        # engine takes a pulse's event at the firmware's next pause, a few microseconds late when
        # the frame's start met busy firmware (where the input lands depends on the wall clock):
        # a gap may show a few microseconds off, far from the reader's own 2 ms.
        gaps = sorted({b - a for a, b in zip(pulses, pulses[1:])})
        checks.check(gaps and all(abs(gap - interval_us) <= PULSE_SLACK_US for gap in gaps),
                     f"{line!r}: time between the reader's pulses {gaps} us, want {interval_us} us")
    shown.window_us = 26 * interval_us + 100_000
    return shown


def console_shows(text):
    """A console line that the input makes the panel print, within 2 s."""
    def shown(checks, line, t_us, records, console):
        checks.check(any(c["text"] == text and c["t_us"] >= t_us for c in console),
                     f"{line!r}: no console line {text!r} after {t_us} us; console: {console[-5:]}")
    shown.window_us = 2_000_000
    return shown


def nothing_to_see(checks, line, t_us, records, console):
    pass


nothing_to_see.window_us = 100_000


def good_inputs(card):
    # (the line, what the board shows of it)
    return [
        ("door open", falls("P0.1", 1)),
        ("button bounce 2", falls("P2.12", 3)),  # the press and two bounces, then the release
        (f"card {card} interval 5ms", frame_at(5_000)),
        ("relay down", nothing_to_see),
        ("module chaos 3", nothing_to_see),
        ("module calm", nothing_to_see),
        ('console "registro"', console_shows("LOG_INFO: Registro de eventos, del más antiguo al más reciente:")),
    ]


# (the body, the status, whether a scenario file's line `1s BODY` gets the same parser's message)
BAD_INPUTS = [
    ("door ajar", 400, True),
    ("card 0x7FFFFFF", 400, True),
    ('expect console "x"', 400, False),
    ("set wiegand-interval 2ms", 400, True),
    ("end", 400, False),
    ("", 400, True),
    ("door open\ndoor close", 400, False),
    ("door open #" + "x" * (5000 - len("door open #")), 413, False),
]


def file_message(ctx, line):
    """What corvane-sim says of `1s LINE` as line 1 of a scenario file, after `FILE:1: `."""
    path = write(os.path.join(ctx.work, "inputs", "one-line.scn"), f"1s {line}\n")
    status, _, err = run_sim(ctx.sim, ["--until", "2s", path])
    prefix = f"corvane-sim: {path}:1: "
    said = [text[len(prefix):] for text in err.splitlines() if text.startswith(prefix)]
    return status, said[0] if said else err


def group_inputs(ctx, checks):
    with served(ctx, "inputs") as board:
        stream = started(board)
        applied = []
        for line, shown in good_inputs(ctx.settings.cards()[0]):
            before = stream.latest_state()["t_us"]
            mark = stream.mark()
            status, answer = board.post("/api/input", line)
            if not checks.check(status == 200 and isinstance(answer, dict),
                                f"POST /api/input {line!r}: answered {status} {answer!r}, want 200"):
                continue
            t_us = answer.get("t_us")
            stamp, _, rest = str(answer.get("line")).partition(" ")
            checks.equal(rest, line, f"{line!r}: the answer's line after its time")
            checks.check(isinstance(t_us, int) and t_us >= before,
                         f"{line!r}: applied at t_us {t_us!r}, before the board's time {before} us")
            if not isinstance(t_us, int):
                continue
            named = time_us(stamp)
            checks.check(named is not None and abs(named - t_us) < 10_000,
                         f"{line!r}: the answer's line {answer.get('line')!r} names another time than t_us {t_us}")
            applied.append((answer.get("line"), t_us))
            stream.wait_until_virtual(t_us + shown.window_us, mark)
            shown(checks, line, t_us, stream.records(since=mark), stream.named("console", since=mark))
        for body, status_wanted, same_parser in BAD_INPUTS:
            shown_body = body if len(body) < 60 else body[:40] + f"...({len(body)} bytes)"
            status, answer = board.post("/api/input", body)
            if not checks.equal(status, status_wanted, f"POST /api/input {shown_body!r}: status"):
                continue
            if status_wanted == 413:
                continue
            error = answer.get("error") if isinstance(answer, dict) else None
            if not checks.check(isinstance(error, str) and error,
                                f"POST /api/input {shown_body!r}: answer {answer!r} has no error message"):
                continue
            if same_parser:
                file_status, said = file_message(ctx, body)
                checks.equal(file_status, 2, f"corvane-sim on a file of `1s {body}`: exit status")
                checks.equal(error, said, f"POST /api/input {body!r}: the error, against corvane-sim's on a file")
        # The refused lines applied nothing: the inputs the stream shows are the good ones alone.
        mark = stream.mark()
        board.control("pause")
        stream.wait_for(lambda name, data: name == "state" and data.get("paused") is True, mark, "state after pause")
        inputs = [(e.get("line"), e.get("t_us")) for e in stream.named("input")]
        checks.equal(inputs, applied, "the input events of the stream")


# ---- hygiene -----------------------------------------------------------------------------------

# Raw requests; {HOST} is the server's own host and port, which it answers to.
MALFORMED = [
    ("garbage bytes", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03garbage\r\n\r\n"),
    ("a request line without a version", b"GET /\r\nHost: {HOST}\r\n\r\n"),
    ("a URI of 20 KB", b"GET /" + b"a" * 20_480 + b" HTTP/1.1\r\nHost: {HOST}\r\n\r\n"),
    ("a header line of 20 KB", b"GET / HTTP/1.1\r\nHost: {HOST}\r\nX-Filler: " + b"f" * 20_480 + b"\r\n\r\n"),
    ("a header block of 20 KB in 100 lines", b"GET / HTTP/1.1\r\nHost: {HOST}\r\n"
     + b"".join(b"X-Filler-%03d: %s\r\n" % (i, b"f" * 190) for i in range(100)) + b"\r\n"),
]

# (method, path, body, the statuses allowed)
REFUSED_REQUESTS = [
    ("GET", "/no-such-page", None, {404}),
    ("GET", "/api/no-such-call", None, {404}),
    ("POST", "/api/no-such-call", "door open", {404, 405}),
    ("GET", "/api/input", None, {404, 405}),
    ("GET", "/api/control", None, {404, 405}),
    ("POST", "/api/input", "door open #" + "x" * (4097 - len("door open #")), {413}),
    ("POST", "/api/input", "x" * 65_536, {413}),
]

# The reader's timing of the run, which /api/board gives, in whatever unit.
READER_SCENARIO = "set wiegand-interval 3ms\nset wiegand-width 80us\n"
READER_US = {"interval": 3_000, "width": 80}

# (path, the Content-Type it is served with)
PAGE_FILES = [("/", "text/html"), ("/board.css", "text/css"), ("/board.js", "javascript")]


def check_board_description(ctx, checks, board, stream):
    status, headers, body = board.request("GET", "/api/board")
    if not checks.equal(status, 200, "GET /api/board: status"):
        return
    try:
        described = json.loads(body)
    except ValueError:
        checks.check(False, f"GET /api/board is not JSON: {body[:200]!r}")
        return
    checks.equal(described.get("engine"), "native", "/api/board engine")
    checks.equal([(p.get("name"), p.get("role")) for p in described.get("pads", [])], PADS, "/api/board pads")
    checks.equal(described.get("cards"), ctx.settings.cards(), "/api/board cards (the settings' accepted frames)")
    checks.equal(described.get("speeds"), SPEEDS, "/api/board speeds")
    wiegand = described.get("wiegand", {})
    checks.equal({what: time_us(str(wiegand.get(what))) for what in READER_US}, READER_US,
                 f"/api/board wiegand {wiegand} against the scenario's settings (us)")
    conditions = described.get("relay_conditions", [])
    checks.check({"accept", "refuse-login", "down", "slow"} <= set(conditions),
                 f"/api/board relay_conditions {conditions!r} lack some of the relay's words")
    initial = described.get("initial", {})
    checks.equal(sorted(initial), sorted(name for name, _ in PADS), "/api/board initial: its pads")
    # A pin record is a change: each pad's first record differs from its level at power-up.
    for name, _ in PADS:
        first = pins(stream.records(), name)[:1]
        if first and name in initial:
            checks.check(first[0]["level"] != initial[name],
                         f"/api/board initial {name}={initial[name]}, and its first record {first[0]} keeps it")


def group_hygiene(ctx, checks):
    with served(ctx, "hygiene", READER_SCENARIO) as board:
        stream = started(board)
        check_board_description(ctx, checks, board, stream)
        for path, content_type in PAGE_FILES:
            status, headers, body = board.request("GET", path)
            checks.check(status == 200 and content_type in headers.get("Content-Type", "") and body,
                         f"GET {path}: {status} {headers.get('Content-Type')!r} {len(body)} bytes, "
                         f"want 200 {content_type}")
        for what, data in MALFORMED:
            before = stream.latest_state()["t_us"]
            first_line = board.raw_exchange(data.replace(b"{HOST}", b"127.0.0.1:%d" % board.port))
            checks.check(re.match(rb"^HTTP/1\.[01] 4\d\d ", first_line) is not None,
                         f"{what}: answered {first_line[:80]!r}, want a 4xx status line")
            # The board runs on: its virtual time passes another half second.
            stream.wait_until_virtual(before + 500_000, stream.mark())
        for method, path, body, allowed in REFUSED_REQUESTS:
            status, _, answer = board.request(method, path, body)
            shown_body = "" if body is None else f" ({len(body)} bytes)"
            checks.check(status in allowed, f"{method} {path}{shown_body}: answered {status} "
                                            f"{answer[:80]!r}, want one of {sorted(allowed)}")
        # A line of 4 KiB is not over the limit: the parser refuses it.
        status, answer = board.post("/api/input", "x" * 4096)
        checks.equal(status, 400, "POST /api/input of a 4096-byte line: status")
        before = stream.latest_state()["t_us"]
        stream.wait_until_virtual(before + 500_000, stream.mark())
        checks.check(not stream.closed, "the event stream closed during the refused requests")


# ---- tabs --------------------------------------------------------------------------------------

def first_second(records):
    """The records of the first second, but the console's (the stream sends it as console
    lines) and the flash's (written at a run's end)."""
    return sorted((r for r in records if r.get("t_us", 1_000_000) < 1_000_000
                   and r.get("kind") not in ("console", "flash")),
                  key=lambda r: (r["t_us"], json.dumps(r, sort_keys=True)))


def record_index(stream, want, since, what):
    return stream.wait_for(lambda name, data: name == "record" and want(data), since, what)[0]


def is_pin(name, level):
    return lambda r: r.get("kind") == "pin" and r.get("pin") == name and r.get("level") == level


def group_tabs(ctx, checks):
    with served(ctx, "tabs") as board:
        first = board.open_stream()
        second = started(board)
        board.input("door open")
        ends = [record_index(s, is_pin("P0.1", 0), 0, "the door's open record") for s in (first, second)]
        checks.equal(first.records(until=ends[0] + 1), second.records(until=ends[1] + 1),
                     "the records of two tabs up to the door's opening")

        first.close()
        mark = second.mark()
        closed_at = board.input("door close")["t_us"]
        record_index(second, is_pin("P0.1", 1), mark, "the door's close record after the other tab closed")
        second.wait_until_virtual(closed_at + 1_000_000, mark)

        later = board.open_stream()
        end_later = record_index(later, is_pin("P0.1", 1), 0, "the door's close record in a later tab")
        end_second = record_index(second, is_pin("P0.1", 1), 0, "the door's close record")
        checks.equal(later.records(until=end_later + 1), second.records(until=end_second + 1),
                     "the records of a tab opened later, up to the door's closing, against those of the open tab")
        early = [(c["t_us"], c["text"]) for c in later.named("console") if c["t_us"] < closed_at]
        checks.equal(early, [(c["t_us"], c["text"]) for c in second.named("console") if c["t_us"] < closed_at],
                     "the console lines of a tab opened later, before the door's closing")
        checks.check(early[:1] and early[0][0] < 1_000_000 and "Reinicio" in early[0][1],
                     f"the first console line of a tab opened later is not the power-up's: {early[:1]}")
        checks.equal([e.get("line") for e in later.named("input")], [e.get("line") for e in second.named("input")],
                     "the input events of a tab opened later")
        # From power-up: the records of the first second are those a plain run of the same
        # scenario traces (in time order: a record is sent when it is complete, the trace
        # file holds them by their start).
        trace = os.path.join(ctx.work, "tabs-plain.jsonl")
        status, _, err = run_sim(ctx.sim, ["--trace", trace, "--until", "1s", board.command[-1]])
        checks.equal(status, 0, f"corvane-sim --trace --until 1s: exit status ({err.strip()})")
        with open(trace, encoding="utf-8") as f:
            plain = [json.loads(line) for line in f]
        checks.equal(first_second(later.records()), first_second(plain),
                     "the first second's records of a tab opened later, against a plain run's trace")


# ---- secrets -----------------------------------------------------------------------------------

def group_secrets(ctx, checks):
    with served(ctx, "secrets") as board:
        stream = started(board)
        board.input("door open")  # the panel is armed at power-up: an intrusion, mailed
        _, mail = stream.wait_for(lambda name, data: name == "record" and data.get("kind") == "email",
                                  0, "the alarm's e-mail record")
        stream.wait_until_virtual(mail["t_us"] + 1_000_000)
        board.control("pause")
        raw = bytes(stream.raw).decode("utf-8", "surrogateescape")
        decoded = [json.dumps(data, ensure_ascii=False) for _, data in stream.events]
        for what, secret in ctx.settings.secrets().items():
            checks.check(secret not in raw, f"{what} is in the event stream's bytes")
            found = [text for text in decoded if secret in text]
            checks.check(not found, f"{what} is in the event stream's decoded events: {found[:2]}")
        sent = [r["text"] for r in stream.records("uart3") if r.get("dir") == "tx"]
        login = [i for i, text in enumerate(sent) if text == "AUTH LOGIN\r\n"]
        if checks.check(login, f"no AUTH LOGIN among the chip's uart3 records: {sent[-20:]}"):
            checks.equal(sent[login[0] + 1:login[0] + 3], ["***\r\n", "***\r\n"],
                         "the uart3 records of the login after AUTH LOGIN")
        checks.check(any(text.startswith("$$$set wlan phrase ***") or text.startswith("set wlan phrase ***")
                         for text in sent), "no `set wlan phrase ***` among the chip's uart3 records")


# ---- keep-up -----------------------------------------------------------------------------------

def first_difference(got, want):
    for i, (a, b) in enumerate(zip(got, want)):
        if a != b:
            return f"line {i}: got {a!r}, want {b!r}"
    if len(got) == len(want):
        return "none"
    longer = got if len(got) > len(want) else want
    return f"{len(got)} lines against {len(want)}; the longer goes on with {longer[min(len(got), len(want))]!r}"


def group_keep_up(ctx, checks):
    trace = os.path.join(ctx.work, "keep-up.jsonl")
    # The demo: an intrusion, a card that disarms, the same card re-arming, the e-mails they send.
    with open(os.path.join(ctx.tree, "scenarios", "demo.scn"), encoding="utf-8") as f:
        board = served(ctx, "keep-up", f.read(), args=["--trace", trace])
    demo = board.command[-1]
    with board:
        stream = board.open_stream()
        state = board.control("run 10x")
        checks.equal(state.get("speed"), "10x", "the state after `run 10x`: speed")
        stream.wait_until_virtual(45_000_000)
        status = board.interrupt()
    checks.equal(status, 0, "corvane-sim --serve's exit status after SIGINT over the demo")
    stream.wait_end()
    ends = [i for i, (name, _) in enumerate(stream.events) if name == "end"]
    checks.check(ends == [len(stream.events) - 1], f"the stream's end events at {ends} of {len(stream.events)} "
                                                   f"events, want one, the last; it ended with {stream.events[-3:]}")
    if ends:
        end = stream.events[ends[0]][1]
        checks.check(end.get("t_us", 0) >= 45_000_000 and isinstance(end.get("why"), str) and end["why"],
                     f"the end event {end} after SIGINT past 45 s")
    speeds = {s.get("speed") for s in stream.named("state") if 1_000_000 < s.get("t_us", 0) < 45_000_000}
    checks.equal(speeds, {"10x"}, "the speed of the state events during the run")
    # The completed lines, and the line still open when the run ended.
    console = [(c["t_us"], c["text"]) for c in stream.named("console")]
    opened = [(i, data) for i, (name, data) in enumerate(stream.events) if name == "console-open"]
    last_console = max((i for i, (name, _) in enumerate(stream.events) if name == "console"), default=-1)
    if opened and opened[-1][0] > last_console and opened[-1][1].get("text"):
        console.append((opened[-1][1]["t_us"], opened[-1][1]["text"]))
    lines = [text for _, text in console]
    traced, still_open = trace_console(trace)
    traced += [still_open] if still_open else []
    checks.check(lines == traced, f"the stream's console lines differ from the trace's: {first_difference(lines, traced)}")
    checks.check(all(line for line in lines), "the stream sent an empty console line")
    # Their virtual times: those a plain run of the demo stamps, up to 44 s (a margin before
    # the --until run's cut, which may fall in a line).
    status, out, err = run_sim(ctx.sim, ["--timestamps", "--until", "44s", demo])
    checks.equal(status, 0, f"corvane-sim --timestamps --until 44s: exit status ({err.strip()})")
    stamped = [s for s in stamped_lines(out) if s[0] < 43_900_000]
    streamed = [line for line in console if line[0] < 43_900_000]
    checks.check(streamed == stamped, f"the stream's console lines and times differ from a --timestamps run's: "
                                      f"{first_difference(streamed, stamped)}")


# ---- controls ----------------------------------------------------------------------------------

# (the word, the speed and pause of the state it answers with)
CONTROLS = [
    ("run 1x", "1x", False),
    ("run 10x", "10x", False),
    ("run max", "max", False),
    ("pause", None, True),
]
BAD_CONTROLS = ["run 2x", "run", "walk", "", "pause now", "step 2s", "run max\nrun 1x", "RUN MAX"]


MAX_WALL_S = 120.0
STEP_SLACK_US = 10_000


def next_state(stream, since, wall_s):
    return stream.wait_for(lambda name, data: name == "state", since, "state event", wall_s)


def group_controls(ctx, checks):
    with served(ctx, "controls") as board:
        stream = board.open_stream()
        for word, speed, paused in CONTROLS:
            state = board.control(word)
            checks.check(state.get("paused") is paused and (speed is None or state.get("speed") == speed),
                         f"POST /api/control {word!r}: answered the state {state}")
        board.control("run max")
        stream.wait_until_virtual(STARTED_US)

        # Paused, virtual time stands still: two states a wall second apart, as the stream
        # sends them (about ten a second) and as the controls answer.
        held = board.control("pause")
        time.sleep(1.0)
        later = board.control("pause")
        checks.check(held.get("paused") is True and later.get("paused") is True and held["t_us"] == later["t_us"],
                     f"paused: `pause` answered {held} and a wall second later {later}")
        try:
            _, held = next_state(stream, stream.mark(), wall_s=3.0)
            time.sleep(1.0)
            _, later = next_state(stream, stream.mark(), wall_s=3.0)
            checks.check(held.get("paused") is True and later.get("paused") is True
                         and held["t_us"] == later["t_us"],
                         f"paused: state event {held} and a wall second later {later}")
        except AssertionError as error:
            checks.check(False, f"paused: {error}")

        # A step: one second of virtual time, then paused again. The engine stops at the first
        # instruction boundary at or past the second: a few cycles past it, never a slice.
        def one_step(advanced):
            return 1_000_000 <= advanced < 1_000_000 + STEP_SLACK_US

        start = board.control("pause")["t_us"]
        mark = stream.mark()
        board.control("step")
        stepped = {}
        try:
            _, stepped = stream.wait_for(lambda name, data: name == "state" and data["t_us"] != start
                                         and data.get("paused") is True, mark, "paused state after a step", 10.0)
            checks.check(one_step(stepped["t_us"] - start),
                         f"virtual time a step advanced, in the stream: {stepped['t_us'] - start} us")
        except AssertionError as error:
            checks.check(False, f"step: {error}")
        time.sleep(0.5)
        after = board.control("pause")
        checks.check(after["t_us"] == stepped.get("t_us") and after.get("paused") is True,
                     f"a step from {start} us: `pause` half a wall second after it answered {after}")

        # At max the board runs on unpaced (how fast is the engine's: a benchmark's figure,
        # not a test's); the wait is only bounded.
        answered = board.control("run max")
        checks.check(answered.get("speed") == "max" and answered.get("paused") is False,
                     f"`run max` answered {answered}")
        t0 = stream.latest_state()["t_us"]
        try:
            stream.wait_until_virtual(t0 + 10_000_000, stream.mark(), wall_s=MAX_WALL_S)
        except AssertionError as error:
            checks.check(False, f"run max: virtual time did not reach 10 s further ({error})")

        for word in BAD_CONTROLS:
            status, answer = board.post("/api/control", word)
            error = answer.get("error") if isinstance(answer, dict) else None
            checks.check(status == 400 and isinstance(error, str) and error,
                         f"POST /api/control {word!r}: answered {status} {answer!r}, want 400 with an error")
        state = board.control("pause")
        checks.equal(state.get("speed"), "max", "the speed after the refused control words")


# ---- address -----------------------------------------------------------------------------------

# (--serve's value, whether it warns that anyone on the network can drive the board)
ADDRESSES = [("0.0.0.0:0", True), ("127.0.0.1:0", False), ("0", False)]
BAD_ADDRESSES = ["nonsense", "70000", "127.0.0.1:70000", "127.0.0.1:", "256.1.1.1:0"]
WARNING = re.compile(r"anyone|warning", re.IGNORECASE)


def group_address(ctx, checks):
    quiet = write(os.path.join(ctx.work, "quiet.scn"), QUIET_SCENARIO)
    for n, (address, warns) in enumerate(ADDRESSES):
        with served(ctx, f"address{n}", serve=address) as board:
            status, _, _ = board.request("GET", "/api/board")
            checks.equal(status, 200, f"--serve {address}: GET /api/board on 127.0.0.1")
            checks.check(board.host == "127.0.0.1" or (warns and board.host == address.rpartition(":")[0]),
                         f"--serve {address}: the serving line names the host {board.host!r}")
        warned = [line for line in board.stderr().splitlines() if WARNING.search(line)]
        checks.check(bool(warned) == warns, f"--serve {address}: warning lines {warned}, want "
                                            f"{'one' if warns else 'none'}")
    for address in BAD_ADDRESSES + ["in use"]:
        if address == "in use":
            holder = socket.socket()
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            address = str(holder.getsockname()[1])
        else:
            holder = None
        try:
            status, out, err = run_sim(ctx.sim, ["--serve", address, quiet], wall_s=60)
        finally:
            if holder:
                holder.close()
        named = address if holder else "--serve"
        checks.check(status == 2 and named in err and "serving the board" not in err,
                     f"--serve {address}{' (a port in use)' if holder else ''}: exit {status}, stderr {err.strip()!r}; "
                     f"want 2 and a message naming {named}")


# ---- replay ------------------------------------------------------------------------------------

SUMMARY = re.compile(r"^corvane-sim: .*: (\d+) of (\d+) expectations? held$", re.MULTILINE)


def wait_email(stream, subject, since):
    return stream.wait_for(lambda name, data: name == "record" and data.get("kind") == "email"
                           and data.get("subject") == subject, since, f"the e-mail {subject!r}")[1]


def replay(ctx, checks, engine, engine_args):
    """A session recorded on the served board and replayed by corvane-sim on one engine."""
    work = os.path.join(ctx.work, "replay-" + engine)
    with served(ctx, "replay-" + engine) as board:
        stream = board.open_stream()
        board.control("run max")
        stream.wait_until_virtual(15_000_000)
        board.control("pause")
        board.input("door open")
        board.control("run max")
        mail = wait_email(stream, "ALARMA", 0)
        stream.wait_until_virtual(mail["t_us"] + 1_000_000)
        mark = stream.mark()
        board.input(f"card {ctx.settings.cards()[0]}")
        wait_email(stream, "ALARMA RESTABLECIDA", mark)
        board.control("pause")
        status, headers, body = board.request("GET", "/api/scenario.scn")
    if not checks.equal(status, 200, "GET /api/scenario.scn: status"):
        return
    checks.check('filename="corvane-recorded.scn"' in headers.get("Content-Disposition", "")
                 and "attachment" in headers.get("Content-Disposition", ""),
                 f"GET /api/scenario.scn: Content-Disposition {headers.get('Content-Disposition')!r}")
    recorded = os.path.join(work, "corvane-recorded.scn")
    with open(recorded, "wb") as f:
        f.write(body)
    lines = body.decode("utf-8", "replace").splitlines()
    for event in stream.named("input"):
        checks.check(event["line"] in lines, f"the recording lacks the input {event['line']!r}")
    timed = [line for line in lines if line.strip() and not line.lstrip().startswith(("#", "set "))]
    checks.check(timed and timed[-1].split()[1:] == ["end"], f"the recording does not end with `end`: {timed[-1:]}")
    status, _, err = run_sim(ctx.sim, [*engine_args, recorded])
    summary = SUMMARY.findall(err)
    checks.check(status == 0 and summary and summary[-1][0] == summary[-1][1] and int(summary[-1][0]) > 0,
                 f"the recording replayed on the {engine} engine: exit {status}, stderr {err.strip()[-600:]!r}; "
                 "want 0 and N of N expectations held, N > 0")


def group_replay(ctx, checks):
    replay(ctx, checks, "native", [])


def group_replay_image(ctx, checks):
    replay(ctx, checks, "image", ["--image", ctx.image])


GROUPS = {
    "inputs": group_inputs,
    "hygiene": group_hygiene,
    "tabs": group_tabs,
    "secrets": group_secrets,
    "keep-up": group_keep_up,
    "controls": group_controls,
    "address": group_address,
    "replay": group_replay,
    "replay-image": group_replay_image,
}


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sim", required=True, help="the corvane-sim program")
    parser.add_argument("--image", help="the board image Corvane.elf (the replay-image group plays it)")
    parser.add_argument("--tree", required=True, help="the source tree (its corvane.settings.example)")
    parser.add_argument("--settings", help="the build's settings file (default: the tree's example)")
    parser.add_argument("--work", required=True, help="a folder for the runs' files")
    parser.add_argument("--group", action="append", choices=sorted(GROUPS),
                        help="the group to run (repeatable; default: all)")
    ctx = parser.parse_args(argv)
    if "replay-image" in (ctx.group or GROUPS) and not ctx.image:
        parser.error("the replay-image group needs --image")
    ctx.settings = Settings(ctx.settings or os.path.join(ctx.tree, "corvane.settings.example"))
    os.makedirs(ctx.work, exist_ok=True)
    failed = 0
    for name in ctx.group or GROUPS:
        checks = Checks()
        try:
            GROUPS[name](ctx, checks)
        except AssertionError as error:
            checks.failures.append(f"stopped: {error}")
        for failure in checks.failures:
            print(f"FAIL {name}: {failure}")
        print(f"{name}: {'failed' if checks.failures else 'ok'}")
        failed += bool(checks.failures)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
