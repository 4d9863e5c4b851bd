"""Seeded random scenarios for corvane-sim's soak: door and motion, presses with bounce,
accepted and unknown cards at one reader timing per scenario, stray pulses, every relay
condition, short relay outages, and backlogs: relay failures of up to an hour during which
the panel is used more than usual, so that the outbox fills and its retries run long
while cards, presses and detections go on. The same seed always gives the same text."""

import math
import random

# Reader timings (bit interval) a scenario may use, with the reader's 50 us pulses.
READER_INTERVALS_US = [250, 500, 1000, 2000, 5000]
# The relay conditions when the simulator is not asked (soak.py asks it for its own list).
RELAY_CONDITIONS = ["accept", "reject", "refuse-login", "refuse-recipient", "slow", "down"]
BOOT_S = 12.0          # the firmware's tasks run from about 10.4 s
BUTTON_HOLD_S = 0.1    # a press holds 100 ms after its last bounce edge
BUTTON_QUIET_S = 0.06  # and the next one starts after the panel's 50 ms of quiet, with a margin
FRAME_GAP_S = 0.05     # the reader's frame gap
PROBE_AFTER_S = 60.0   # the end: the relay accepts for good, a minute later the probe card
DELIVERY_S = 1020.0    # then the longest retry spacing (15 min) and the e-mails waiting

KINDS = ["door", "motion", "both", "button", "card", "unknown", "stray", "relay", "outage"]
WEIGHTS = [12, 10, 3, 8, 14, 5, 4, 6, 2]
GAPS_S = [0.3, 1.0, 3.0, 8.0, 20.0, 45.0]
# During a backlog: more cards and detections, closer together, and the relay only ever
# changes to another way of failing (or to slow, which drains the outbox for minutes).
BACKLOG_WEIGHTS = [12, 10, 3, 8, 22, 4, 3, 3, 0]
BACKLOG_GAPS_S = [0.3, 1.0, 3.0, 8.0, 20.0]
BACKLOG_CONDITIONS = ["down", "defer-message", "drop", "silent-after-data", "slow"]
BACKLOG_FAILURES = BACKLOG_CONDITIONS[:-1]  # each fails the e-mail for a cause that passes
BACKLOG_S = (120.0, 3600.0)                 # a backlog's length, drawn evenly on a log scale
BACKLOGS_PER_RUN = [0, 1, 1, 2]


def fmt(seconds):
    """A time as the scenario language writes it, to the microsecond."""
    return f"{round(seconds * 1_000_000)}us"


class Timeline:
    def __init__(self, rng, interval_us):
        self.rng = rng
        self.lines = []  # (time in s, text)
        self.reader_free = 0.0  # when the reader's last pulse and its frame gap are over
        self.button_free = 0.0
        self.card_s = 26 * interval_us / 1e6

    def add(self, t, text):
        self.lines.append((t, text))

    def card(self, t, value):
        t = max(t, self.reader_free)
        self.add(t, f"card {value}")
        self.reader_free = t + self.card_s + FRAME_GAP_S * 4
        return t

    def stray(self, t):
        t = max(t, self.reader_free)
        self.add(t, f"wiegand {self.rng.randint(0, 1)}")
        # The stray bit costs the next card: keep cards a whole frame gap away.
        self.reader_free = t + FRAME_GAP_S * 4
        return t

    def button(self, t, bounce):
        t = max(t, self.button_free)
        self.add(t, "button" if bounce == 0 else f"button bounce {bounce}")
        self.button_free = t + bounce * 0.001 + BUTTON_HOLD_S + BUTTON_QUIET_S
        return t


def end_of(minutes):
    """When a run of `minutes` of events ends, and when its relay is back for good."""
    busy_until = BOOT_S + minutes * 60.0
    return busy_until + DELIVERY_S, busy_until


def backlogs(rng, start, end):
    """The run's backlogs: (first, last) spans inside [start, end], apart from one another."""
    spans = []
    for _ in range(rng.choice(BACKLOGS_PER_RUN)):
        low, high = BACKLOG_S
        length = math.exp(rng.uniform(math.log(low), math.log(high)))
        first = rng.uniform(start, end)
        spans.append([first, min(end, first + length)])
    merged = []
    for span in sorted(spans):
        if merged and span[0] <= merged[-1][1]:
            merged[-1][1] = max(merged[-1][1], span[1])
        else:
            merged.append(span)
    return [tuple(span) for span in merged]


def generate(seed, minutes, accepted, relay_conditions=RELAY_CONDITIONS, intervals_us=READER_INTERVALS_US):
    rng = random.Random(seed)
    interval_us = rng.choice(intervals_us)
    end, busy_until = end_of(minutes)
    tl = Timeline(rng, interval_us)
    t = BOOT_S + rng.uniform(0.0, 3.0)
    spans = backlogs(rng, t, busy_until)
    failing = [c for c in BACKLOG_CONDITIONS if c in relay_conditions]

    def in_backlog(at):
        return any(first <= at <= last for first, last in spans)

    for first, last in spans:
        tl.add(first, f"relay {rng.choice([c for c in BACKLOG_FAILURES if c in failing])}")
        tl.add(last, "relay accept")
    while t < busy_until:
        backlog = in_backlog(t)
        kind = rng.choices(KINDS, weights=BACKLOG_WEIGHTS if backlog else WEIGHTS)[0]
        if kind in ("door", "motion"):
            device, on, off = ("door", "open", "close") if kind == "door" else ("motion", "on", "off")
            tl.add(t, f"{device} {on}")
            tl.add(t + rng.choice([0.002, 0.05, 0.5, 2.0, 8.0]), f"{device} {off}")
        elif kind == "both":
            tl.add(t, "door open")
            tl.add(t, "motion on")
            tl.add(t + 1.0, "door close")
            tl.add(t + 1.0, "motion off")
        elif kind == "button":
            tl.button(t, rng.choice([0, 0, 0, 1, 2, 3]))
        elif kind == "card":
            tl.card(t, rng.choice(accepted))
        elif kind == "unknown":
            value = rng.randrange(1 << 26)
            while value in accepted:
                value = rng.randrange(1 << 26)
            tl.card(t, value)
        elif kind == "stray":
            tl.stray(t)
        elif kind == "relay":
            tl.add(t, f"relay {rng.choice(failing if backlog else relay_conditions)}")
        else:
            tl.add(t, "relay down")
            back = t + rng.uniform(5.0, 90.0)
            if not in_backlog(back):
                tl.add(back, "relay accept")
        t += rng.choice(BACKLOG_GAPS_S if backlog else GAPS_S) * rng.uniform(0.5, 1.5)

    # The end: a working relay, a probe card long after everything else, to show that the
    # panel still answers, and time for every e-mail waiting to go out.
    tl.add(busy_until, "relay accept")
    probe = tl.card(busy_until + PROBE_AFTER_S, accepted[0])
    lines = sorted((round(time, 6), i, text) for i, (time, text) in enumerate(tl.lines) if time < end)
    outages = ", ".join(f"{first:.0f}-{last:.0f} s" for first, last in spans) or "none"
    header = [
        f"# soak scenario: seed {seed}, {minutes} virtual minutes of events, reader interval {interval_us} us, "
        f"backlogs {outages}",
        f"set wiegand-interval {interval_us}us",
    ]
    body = [f"{fmt(time)} {text}" for time, _, text in lines]
    return "\n".join(header + body + [f"{fmt(end)} end", ""]), probe
