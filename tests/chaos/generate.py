"""Seeded scenarios for the chaos runs: alarms and restores (door, motion, the button) every
few seconds, so that e-mail after e-mail meets the misbehaving module or relay, then calm
and three events that make at least one more e-mail whatever the panel's state. Only the
button arms and disarms: every e-mail then logs its result. The same seed gives the same
text."""

import random

START_S = 12.0    # the firmware's tasks run from about 10.4 s
AFTER_S = 200.0   # after the chaos: the last e-mail's dialogue bound, with room


def fmt(seconds):
    return f"{round(seconds * 1_000_000)}us"


def generate(seed, chaos_s, module_chaos):
    """`module_chaos`: the module misbehaves from the start to `chaos_s` later; otherwise
    the relay does (for as many connections as it is told) and the events go on longer."""
    rng = random.Random(seed)
    lines = []
    if module_chaos:
        lines.append((START_S, f"module chaos {seed}"))
    calm = START_S + chaos_s
    t = START_S + rng.uniform(1.0, 3.0)
    while t < calm:
        kind = rng.choices(["door", "motion", "button"], weights=[5, 3, 3])[0]
        if kind == "door":
            lines += [(t, "door open"), (t + rng.choice([0.5, 2.0, 6.0]), "door close")]
        elif kind == "motion":
            lines += [(t, "motion on"), (t + rng.choice([0.5, 2.0]), "motion off")]
        else:
            lines.append((t, "button" if rng.random() < 0.7 else f"button bounce {rng.randint(1, 3)}"))
        t += rng.uniform(6.0, 25.0)
    if module_chaos:
        lines.append((calm, "module calm"))
    # Armed or not, these make an e-mail: an alarm, or the arming and then an alarm.
    lines += [(calm + 20.0, "door open"), (calm + 21.0, "door close"), (calm + 40.0, "button"),
              (calm + 60.0, "door open"), (calm + 61.0, "door close")]
    end = calm + 60.0 + AFTER_S
    body = [f"{fmt(time)} {text}" for time, _, text in sorted((round(a, 6), i, b) for i, (a, b) in enumerate(lines))]
    header = [f"# chaos scenario: seed {seed}, {chaos_s:g} s of chaos from the "
              f"{'module' if module_chaos else 'relay'}"]
    return "\n".join(header + body + [f"{fmt(end)} end", ""]), calm
