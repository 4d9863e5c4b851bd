"""Seeded random scenarios for corvane-sim's soak: door and motion, presses with bounce,
accepted and unknown cards at one reader timing per scenario, stray pulses, every relay
condition and relay outages. The same seed always gives the same text."""

import random

# Reader timings (bit interval) a scenario may use, with the reader's 50 us pulses.
READER_INTERVALS_US = [250, 500, 1000, 2000, 5000]
# The relay conditions when the simulator is not asked (soak.py asks it for its own list).
RELAY_CONDITIONS = ["accept", "reject", "refuse-login", "refuse-recipient", "slow", "down"]
BOOT_S = 12.0          # the firmware's tasks run from about 10.4 s
BUTTON_HOLD_S = 0.1    # a press holds 100 ms after its last bounce edge
FRAME_GAP_S = 0.05     # the reader's frame gap
PROBE_AFTER_S = 60.0   # the end: the relay accepts for good, a minute later the probe card
DELIVERY_S = 1020.0    # then the longest retry spacing (15 min) and the e-mails waiting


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
        self.button_free = t + bounce * 0.001 + BUTTON_HOLD_S + 0.001
        return t


def end_of(minutes):
    """When a run of `minutes` of events ends, and when its relay is back for good."""
    busy_until = BOOT_S + minutes * 60.0
    return busy_until + DELIVERY_S, busy_until


def generate(seed, minutes, accepted, relay_conditions=RELAY_CONDITIONS, intervals_us=READER_INTERVALS_US):
    rng = random.Random(seed)
    interval_us = rng.choice(intervals_us)
    end, busy_until = end_of(minutes)
    tl = Timeline(rng, interval_us)
    t = BOOT_S + rng.uniform(0.0, 3.0)
    while t < busy_until:
        kind = rng.choices(
            ["door", "motion", "both", "button", "card", "unknown", "stray", "relay", "outage"],
            weights=[12, 10, 3, 8, 14, 5, 4, 6, 2])[0]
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
            tl.add(t, f"relay {rng.choice(relay_conditions)}")
        else:
            tl.add(t, "relay down")
            tl.add(t + rng.uniform(5.0, 90.0), "relay accept")
        t += rng.choice([0.3, 1.0, 3.0, 8.0, 20.0, 45.0]) * rng.uniform(0.5, 1.5)

    # The end: a working relay, a probe card long after everything else, to show that the
    # panel still answers, and time for every e-mail waiting to go out.
    tl.add(busy_until, "relay accept")
    probe = tl.card(busy_until + PROBE_AFTER_S, accepted[0])
    lines = sorted((round(time, 6), i, text) for i, (time, text) in enumerate(tl.lines) if time < end)
    header = [
        f"# soak scenario: seed {seed}, {minutes} virtual minutes of events, reader interval {interval_us} us",
        f"set wiegand-interval {interval_us}us",
    ]
    body = [f"{fmt(time)} {text}" for time, _, text in lines]
    return "\n".join(header + body + [f"{fmt(end)} end", ""]), probe
