"""The invariants of a run against a module or a relay that misbehaves (chaos.py), over
corvane-sim's trace. Each violation is (time in s, what).

- The run ends, with no sanitizer report.
- No log line is split or merged (as in the soak).
- Every capture ends within its bound: inside an e-mail the panel never waits longer than
  the relay's reply bound without sending or logging; every e-mail ends, with its result
  line, within the dialogue's bound.
- No secret (the login, in base64 or plain, the network's pass phrase) reaches the
  console or the trace.
- "enviado" only when the relay answered the message's "." with a 2xx; and with a real
  relay, never "no enviado" or "rechazado" (so no retry) when it did: the e-mail was
  delivered, and trying it again sends it twice.
- When the chaos stops, the next e-mail is delivered."""

import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "soak"))
import invariants as soak  # noqa: E402

REPLY_BOUND_S = 30.0 + 1.0      # the driver's bound on one reply, and a second of slack
DIALOGUE_BOUND_S = 120.0 + 15.0  # the dialogue's bound, and the module's settings before it
RESULT = re.compile(rf"E-mail de {soak.EMAIL_NAMES} (enviado|no enviado|rechazado)( en el reintento [0-9]+)?")
SUBJECTS = dict(soak.RETRY_SUBJECTS, **{"prueba periódica": "PRUEBA PERIÓDICA"})
# An e-mail begins by setting the module's TCP client (the start-up's "$$$set wlan ..." is
# no e-mail). The line may share its record with bytes before it that ended without LF.
EMAIL_START = "set ip proto"
SANITIZER_REPORT = re.compile(r"ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer")


class Chaos:
    def __init__(self, records):
        self.run = soak.Run(records)
        soak.check_lines(self.run)
        self.records = records
        self.dialogues = [r["t_us"] / 1e6 for r in records
                          if r["kind"] == "uart3" and r["dir"] == "tx" and EMAIL_START in r["text"]]
        self.actions = sorted([r["t_us"] / 1e6 for r in records if r["kind"] == "uart3" and r["dir"] == "tx"]
                              + [t for t, text in self.run.console])
        self.results = [(t, m) for t, line in self.run.lines if (m := RESULT.fullmatch(line))]
        self.opens = [t for t, event in self.run.tcp if event == "open"]

    def fail(self, t, what):
        self.run.fail(t, what)

    def result_after(self, start):
        """The first result line after a dialogue began: the dialogue's own."""
        return next(((t, m) for t, m in self.results if t >= start), None)


def check_bounds(chaos):
    for i, start in enumerate(chaos.dialogues):
        result = chaos.result_after(start)
        end = result[0] if result else chaos.run.end
        if end - start > DIALOGUE_BOUND_S:
            chaos.fail(start, f"an e-mail took {end - start:.1f} s to its result line (bound {DIALOGUE_BOUND_S:g} s)")
        if result is None:
            chaos.fail(start, "an e-mail never logged its result")
        inside = [t for t in chaos.actions if start <= t <= end]
        for before, after in zip(inside, inside[1:]):
            if after - before > REPLY_BOUND_S:
                chaos.fail(before, f"the panel waited {after - before:.1f} s inside an e-mail without sending or "
                                   f"logging (bound {REPLY_BOUND_S:g} s)")
                break


def check_secrets(chaos, secrets, console):
    """`console`: the console as corvane-sim printed it (a trace file hides the secrets it
    knows, so the panel's own console is checked there too); None: the trace alone."""
    for r in chaos.records:
        text = "".join(str(v) for k, v in r.items() if k not in ("t_us", "kind"))
        for name, secret in secrets.items():
            if secret and secret in text:
                chaos.fail(r["t_us"] / 1e6, f"the {name} in a {r['kind']} record of the trace")
    for name, secret in secrets.items():
        if console is not None and secret and secret in console:
            chaos.fail(chaos.run.end, f"the {name} on the console")


def check_sent(chaos, sessions):
    """`sessions`: the real relay's sessions in order ({"acked", "subject"}), each one
    connection; None: the built-in relay, whose acceptances are in the trace."""
    for t, m in chaos.results:
        if m.group(2) != "enviado":
            continue
        subject = SUBJECTS[m.group(1)]
        opened = [o for o in chaos.opens if o <= t]
        if not opened:
            chaos.fail(t, f"\"{m.group(0)}\" without a connection to the relay")
            continue
        if sessions is None:
            ok = any(opened[-1] <= at <= t and s == subject for at, s in chaos.run.emails)
        else:
            session = sessions[len(opened) - 1] if len(opened) <= len(sessions) else {}
            ok = session.get("acked") is True and session.get("subject") == subject
        if not ok:
            chaos.fail(t, f"\"{m.group(0)}\" but the relay did not answer that message's \".\" with a 2xx")


def check_acked_is_sent(chaos, sessions):
    """With a real relay (`sessions`, each one connection): an e-mail whose connection the
    relay answered at the message's "." with a 2xx is "enviado"."""
    if sessions is None:
        return
    for start in chaos.dialogues:
        result = chaos.result_after(start)
        if result is None:
            continue
        t, m = result
        # Its own connection, if it opened one; an earlier e-mail's session is none of its.
        opened = [i for i, at in enumerate(chaos.opens) if start <= at <= t]
        if not opened or opened[-1] >= len(sessions) or m.group(2) == "enviado":
            continue
        if sessions[opened[-1]].get("acked") is True:
            chaos.fail(t, f"\"{m.group(0)}\" although the relay answered that message's \".\" with a 2xx")


def check_recovery(chaos, start):
    """The first e-mail once the chaos has stopped, from `start` (None: none began), is
    delivered."""
    if start is None:
        chaos.fail(chaos.run.end, "no e-mail began after the chaos stopped")
        return
    result = chaos.result_after(start)
    if result is None or result[1].group(2) != "enviado":
        chaos.fail(start, "the first e-mail after the chaos stopped was not delivered"
                          + (f": \"{result[1].group(0)}\"" if result else ""))


def first_calm_dialogue(chaos, calm_at, sessions):
    """When the first e-mail without chaos began: the first one after `module calm`, or
    the one that opened the relay's first calm session."""
    if sessions is None:
        return next((start for start in chaos.dialogues if start >= calm_at), None)
    calm = next((i for i, session in enumerate(sessions) if not session.get("chaotic")), None)
    if calm is None or calm >= len(chaos.opens):
        chaos.fail(chaos.run.end, "the relay's chaos never stopped within the run: make it longer")
        return None
    return max((start for start in chaos.dialogues if start <= chaos.opens[calm]), default=None)


def check(records, stderr, secrets, calm_at=None, sessions=None, console=None):
    """`calm_at`: when `module calm` stopped the module's chaos; with a real relay, its
    `sessions` say when the chaos stopped. `console`: what corvane-sim printed."""
    chaos = Chaos(records)
    if found := SANITIZER_REPORT.search(stderr):
        chaos.fail(0.0, f"a sanitizer report: {stderr[found.start():found.start() + 300]!r}")
    check_bounds(chaos)
    check_secrets(chaos, secrets, console)
    check_sent(chaos, sessions)
    check_acked_is_sent(chaos, sessions)
    if calm_at is not None or sessions is not None:
        start = first_calm_dialogue(chaos, calm_at, sessions)
        if start is not None or sessions is None:
            check_recovery(chaos, start)
    return sorted(chaos.run.violations)
