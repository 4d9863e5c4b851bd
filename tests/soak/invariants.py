"""The soak's invariants over a run's trace (corvane-sim --trace, JSON lines). Each
violation is (time in s, what). The panel's reactions are measured from its inputs' own
records in the trace: a sensor's edge, the button's press, a card's last Wiegand pulse.

The armed state the panel must be in follows from those inputs alone: armed at power-up,
toggled by each press (a falling edge after 50 ms without an edge: the bounce of a press
or of its release is no press) and by each accepted card. A toggle takes effect at once
for the button (its interrupt) and within the card's 100 ms for a card, so a detection
that close to a toggle is not judged."""

import bisect
import math
import re
from typing import NamedTuple

OUTPUTS = ("P0.7", "P0.8")
SENSORS = ("P0.1", "P0.2")   # door contact, motion detector: low while detecting
STRIKE = "P0.9"
BUTTON = "P2.12"             # a falling edge is a press
READER = {"P2.10": 0, "P2.11": 1}  # DATA0, DATA1: a falling edge is a bit
TASKS_START_S = 11.0         # the panel's tasks run from about 10.4 s
REACTION_S = 0.020           # a detection's alarm outputs, and their "Alarma Activada" line
DISARM_S = 0.100             # a disarm's alarm outputs off
CARD_S = 0.100               # an accepted card's line and a disarming card's strike
BUTTON_QUIET_S = 0.050       # a falling edge is a press only after this long without an edge
BUTTON_SETTLE_S = 0.002      # a press toggles in its interrupt: one kernel tick on either side
WIEGAND_BITS = 26
FRAME_GAP_S = 0.050          # the reader's quiet between two frames

APP_LINES = {
    "Reposo", "Alarma Activada", "Detección Magnético", "Detección Volumétrico",
    "Detección Magnético y Volumétrico", "E-mail de alarma enviado", "E-mail de alarma no enviado",
    "Alarma restablecida", "E-mail de restableciemiento de alarma enviado",
    "E-mail de restableciemiento de alarma no enviado", "ACCEPTED ID", "DENIED ID",
    "Tarjeta descartada: leída hace más de 2 s",
}
DETECTION_LINES = ("Detección Magnético", "Detección Volumétrico", "Detección Magnético y Volumétrico")
ID_LINE = re.compile(r"ID: [0-9]+")
# The outbox's lines: a retry's result, an e-mail dropped from a full outbox, the test e-mail.
EMAIL_NAMES = r"(alarma|restableciemiento de alarma|armado|desarmado|prueba periódica)"
RETRY_LINE = re.compile(rf"E-mail de {EMAIL_NAMES} (enviado|no enviado|rechazado) en el reintento [0-9]+")
DROPPED_LINE = re.compile(rf"E-mail de {EMAIL_NAMES} descartado: bandeja de salida llena")
# The first real attempt of an e-mail that had waited behind a failed one (its "no enviado"
# came then) says how it ended without a retry number.
WAITED_LINE = re.compile(rf"E-mail de {EMAIL_NAMES} (enviado|rechazado)")
OUTBOX_LINE = re.compile(rf"{DROPPED_LINE.pattern}|E-mail de prueba periódica (enviado|no enviado)")
RETRY_SUBJECTS = {"alarma": "ALARMA", "restableciemiento de alarma": "ALARMA RESTABLECIDA",
                  "armado": "INTRUSIÓN MODO ARMADO", "desarmado": "INTRUSIÓN MODO DESARMADO"}
SUBJECTS = dict(RETRY_SUBJECTS, **{"prueba periódica": "PRUEBA PERIÓDICA"})
RETRY_WINDOW_S = 60.0       # a retry's "enviado" follows the relay's acceptance closely
MODULE_REPLY = "LOG WiFly: Hemos recibido "
MODULE_REPLY_TEXT = re.compile(r"LOG WiFly: Hemos recibido [0-9]+ chars con: (.*)", re.S)
PREFIX = "\nLOG_INFO: "

# The latencies measured on every run, in the order they are reported.
LATENCIES = ("detection to outputs", "disarm to outputs off", "card to strike", "card to its line")


class Toggle(NamedTuple):
    t: float        # the press's edge, or the card's last bit
    source: str     # "button" or "card"
    arming: bool    # the panel is armed after it
    settle: float   # how long the panel may take to act on it


class Run:
    def __init__(self, records):
        self.console = []   # (t, text after the prefix, or None for a line without it)
        self.pins = {}      # name -> ([t], [level]) of its changes
        self.emails = []    # (t, subject)
        self.tcp = []       # (t, "open" or "closed"): the module's TCP connection
        self.end = 0.0
        self.violations = []
        self.latencies = {name: [] for name in LATENCIES}  # name -> [s, or None: it never came]
        for r in records:
            t = r["t_us"] / 1e6
            self.end = max(self.end, t)
            kind = r["kind"]
            if kind == "console":
                self.console.append((t, r["text"]))
            elif kind == "pin":
                times, levels = self.pins.setdefault(r["pin"], ([], []))
                times.append(t)
                levels.append(r["level"])
            elif kind == "email":
                self.emails.append((t, r["subject"]))
            elif kind == "tcp":
                self.tcp.append((t, r["event"]))
        self.lines = []  # (t, app text) of every whole log line
        self.replies = []  # (t, first line of a module reply the panel logged)

    def fail(self, t, what):
        self.violations.append((t, what))

    def measure(self, name, latency):
        self.latencies[name].append(latency)

    def level(self, pin, t):
        """The pin's level just after time t (None before its first change)."""
        times, levels = self.pins.get(pin, ((), ()))
        i = bisect.bisect_right(times, t)
        return levels[i - 1] if i else None

    def edges(self, pin):
        return list(zip(*self.pins.get(pin, ((), ()))))

    def first_all(self, pins, level, start, until):
        """The first time in [start, until] at which every one of the pins is at the level,
        or None."""
        candidates = {start}
        for pin in pins:
            times = self.pins.get(pin, ((), ()))[0]
            candidates.update(times[bisect.bisect_right(times, start):bisect.bisect_right(times, until)])
        return next((t for t in sorted(candidates) if all(self.level(p, t) == level for p in pins)), None)

    def first_line(self, text, start, end):
        for t, line in self.lines:
            if start <= t <= end and line == text:
                return t
        return None


def check_lines(run):
    """No log line split or merged: every record with the prefix is one known message, or
    a module reply, whose text (the module's bytes, any of them) may go on over further
    records without the prefix; each message ends with its CR."""
    started = False
    messages = []  # [t, first record, the whole text]
    for t, text in run.console:
        if text.startswith(PREFIX):
            messages.append([t, text, text])
        elif messages:
            messages[-1][2] += text
    for t, first, whole in messages:
        body = first[len(PREFIX):]
        if body.startswith(MODULE_REPLY):
            if not whole.endswith("\r"):
                run.fail(t, f"log line without its CR: {whole[:200]!r}")
            elif reply := MODULE_REPLY_TEXT.fullmatch(whole[len(PREFIX):-1]):
                run.replies.append((t, reply.group(1)))
            continue
        if not body.endswith("\r"):
            run.fail(t, f"log line without its CR: {first!r}")
            continue
        body = body[:-1]
        if body == "Reposo":
            started = True
        if not started:
            continue
        if first != whole:
            run.fail(t, f"console text outside any log line: {whole[len(first):][:200]!r}")
        if (body in APP_LINES or ID_LINE.fullmatch(body) or RETRY_LINE.fullmatch(body) or OUTBOX_LINE.fullmatch(body)
                or WAITED_LINE.fullmatch(body)):
            run.lines.append((t, body))
        else:
            run.fail(t, f"a log line split or merged: {first!r}")


def check_outputs(run):
    """After "Alarma Activada" the outputs are high within 20 ms, after "Alarma
    restablecida" low; no output edge without its line."""
    for t, line in run.lines:
        want = {"Alarma Activada": 1, "Alarma restablecida": 0}.get(line)
        if want is None:
            continue
        # An alarm raised and restored in one turn (a detection latched before a disarm)
        # holds the outputs high only for a moment.
        for pin in OUTPUTS:
            if run.first_all((pin,), want, t, t + REACTION_S) is None:
                run.fail(t, f"{pin} not {'high' if want else 'low'} within 20 ms after \"{line}\"")
    for pin in OUTPUTS:
        for t, level in run.edges(pin):
            if t < 10.0:
                continue  # the start-up sets the outputs
            line = "Alarma Activada" if level else "Alarma restablecida"
            if run.first_line(line, t - REACTION_S, t + REACTION_S) is None:
                run.fail(t, f"{pin} went {'high' if level else 'low'} without \"{line}\"")


class _Mail:
    """An alarm or restore e-mail made and not settled yet. `reported`: its first result
    line came; None when a full outbox dropped one of two e-mails that differed in it, and
    which one the trace cannot tell."""

    def __init__(self, made):
        self.made = made
        self.reported = False


def drop(run, t, line, queue):
    """A full outbox gave up one of the name's e-mails: the oldest, or the one after it when
    the oldest is under way. When the two differ in whether they logged a result, the one
    left may be either."""
    if not queue:
        run.fail(t, f"\"{line}\" without an attempt, or a second result")
    elif len(queue) > 1 and queue[0].reported is not False and queue[1].reported is False:
        queue.pop(1)
        queue[0].reported = None
    else:
        queue.pop(0)


def check_email_results(run, retries):
    """Every alarm or restore e-mail made logs its first result line by the end of the run,
    in the order they were made: "enviado", or "no enviado" (it failed, or it waits behind
    one that failed). One that waits then ends with its own first attempt ("enviado" or
    "rechazado"), a retry's line, or "descartado" (a full outbox gave it up); it never gets
    a second first result, and no result comes for an e-mail not made. An alarm e-mail is
    made with "Alarma Activada" and its detection line, a restore e-mail with "Alarma
    restablecida". `retries`: MAIL_RETRY_S is set (else "no enviado" settles an e-mail).

    Every "enviado" (first, waited or retry, of every e-mail) claims the relay's acceptance
    of a message with its subject shortly before it, each acceptance claimed once."""
    names = ("alarma", "restableciemiento de alarma")
    waiting = {name: [] for name in names}  # each name's _Mail in the order made
    unclaimed = {}  # subject -> [times the relay accepted it, not claimed by an "enviado"]
    for t, subject in run.emails:
        unclaimed.setdefault(subject, []).append(t)
    result = re.compile(rf"E-mail de {EMAIL_NAMES} (enviado|no enviado|rechazado)( en el reintento [0-9]+)?")
    previous = None
    for t, line in run.lines:
        made = previous == "Alarma Activada" and line in DETECTION_LINES
        previous = line
        if made or line == "Alarma restablecida":
            waiting[names[0] if made else names[1]].append(_Mail(t))
            continue
        if (dropped := DROPPED_LINE.fullmatch(line)) and dropped.group(1) in waiting:
            drop(run, t, line, waiting[dropped.group(1)])
            continue
        found = result.fullmatch(line)
        if found is None:
            continue
        name, verdict, retry = found.groups()
        subject = SUBJECTS.get(name)
        if verdict == "enviado" and subject is not None:
            accepted = [at for at in unclaimed.get(subject, []) if t - RETRY_WINDOW_S <= at <= t]
            if accepted:
                unclaimed[subject].remove(accepted[-1])
            else:
                run.fail(t, f"\"{line}\" but the relay accepted no \"{subject}\" e-mail")
        if name not in waiting:
            continue
        queue = waiting[name]
        if verdict == "no enviado" and not retry:
            mail = next((m for m in queue if m.reported is not True), None)
            if mail is None:
                run.fail(t, f"\"{line}\" without an attempt, or a second result")
                continue
            mail.reported = True
            reply = next((r for at, r in reversed(run.replies) if at <= t), "")
            if not retries or permanent(reply):
                queue.remove(mail)
        elif not queue:
            run.fail(t, f"\"{line}\" without an attempt, or a second result")
        elif (verdict == "rechazado" or retry) and queue[0].reported is False:
            run.fail(t, f"\"{line}\" for an e-mail that had logged no result yet")
        elif verdict != "no enviado":
            queue.pop(0)
    for name, queue in waiting.items():
        for mail in queue:
            if mail.reported is False and run.end - mail.made > 150.0:
                run.fail(mail.made, f"the {name} e-mail attempt logged no result")


def permanent(reply):
    """Whether the relay's reply that ended a dialogue refuses for good: a 5xx, or a 2xx or
    3xx that ended it (an offer the panel cannot use). A 4xx, a close, silence or no
    connection may pass."""
    code = re.match(r"[0-9]{3}", reply)
    return bool(code) and not reply.startswith("4")


def check_delivery(run, relay_back, retries):
    """Every alarm and restore e-mail made is delivered once the relay is back, none twice.
    Each e-mail made ends one way: the relay accepts it once, a permanent refusal drops it
    (at its first attempt "no enviado" after a refusing reply, at a retry "rechazado"), or a
    full outbox drops it ("descartado"). The built-in relay never loses its 250 after taking
    a message, so no acceptance is ever a second one. `relay_back`: from this time the relay
    accepts for good and nothing new is made; by the run's end every e-mail is settled (None:
    the run does not ask that). Without `retries` "no enviado" settles an e-mail."""
    names = {"alarma": "ALARMA", "restableciemiento de alarma": "ALARMA RESTABLECIDA"}
    events = [(t, 0, line) for t, line in run.lines] + [(t, 1, subject) for t, subject in run.emails]
    open_ = {name: 0 for name in names}  # made and not settled yet
    previous = None
    for t, is_email, text in sorted(events):
        if is_email:
            name = next((n for n, s in names.items() if s == text), None)
            if name is None:
                continue
            if open_[name] == 0:
                run.fail(t, f"the relay accepted a \"{text}\" e-mail that no e-mail made was waiting for: a second delivery")
            else:
                open_[name] -= 1
            continue
        if previous == "Alarma Activada" and text in DETECTION_LINES:
            open_["alarma"] += 1
        elif text == "Alarma restablecida":
            open_["restableciemiento de alarma"] += 1
        previous = text
        first = re.fullmatch(rf"E-mail de {EMAIL_NAMES} no enviado", text)
        retry = RETRY_LINE.fullmatch(text)
        dropped = DROPPED_LINE.fullmatch(text)
        if first and first.group(1) in names:
            reply = next((r for at, r in reversed(run.replies) if at <= t), "")
            if permanent(reply) or not retries:
                open_[first.group(1)] -= 1
        elif retry and retry.group(1) in names and retry.group(2) == "rechazado":
            open_[retry.group(1)] -= 1
        elif (waited := WAITED_LINE.fullmatch(text)) and waited.group(1) in names and waited.group(2) == "rechazado":
            open_[waited.group(1)] -= 1
        elif dropped and dropped.group(1) in names:
            open_[dropped.group(1)] -= 1
    if relay_back is None:
        return
    for name, left in open_.items():
        if left > 0:
            run.fail(relay_back, f"{left} {name} e-mail(s) made were never delivered, though the relay "
                                 f"accepted from {relay_back:.3f} s to the end of the run")


def cards_read(run, accepted):
    """The accepted cards the reader sent: (first bit, last bit) of each whole frame whose
    value is accepted. A pulse after a frame gap starts a new frame; 26 bits end one."""
    pulses = sorted((t, bit) for pin, bit in READER.items() for t, level in run.edges(pin) if level == 0)
    cards, bits, first, last = [], 0, 0, None
    for t, bit in pulses:
        if last is None or t - last >= FRAME_GAP_S:
            bits, count, first = 0, 0, t
        bits, count, last = bits << 1 | bit, count + 1, t
        if count == WIEGAND_BITS:
            if bits in accepted:
                cards.append((first, t))
            last = None
    return cards


def toggles_of(run, cards):
    """Every toggle of the armed state the inputs ask for, in time order."""
    presses, previous = [], None
    for t, level in run.edges(BUTTON):
        if level == 0 and t >= TASKS_START_S and (previous is None or t - previous > BUTTON_QUIET_S):
            presses.append(t)
        previous = t
    inputs = sorted([(t, "button", BUTTON_SETTLE_S) for t in presses] + [(last, "card", CARD_S) for _, last in cards])
    toggles, armed = [], True
    for t, source, settle in inputs:
        armed = not armed
        toggles.append(Toggle(t, source, armed, settle))
    return toggles


def armed_at(toggles, t):
    """Whether the inputs up to time t leave the panel armed."""
    return bisect.bisect_right([toggle.t for toggle in toggles], t) % 2 == 0


def after(toggles, t, arming=None):
    """The first toggle after time t (of that direction, if given), or None."""
    return next((toggle for toggle in toggles if toggle.t > t and arming in (None, toggle.arming)), None)


def check_detections(run, toggles):
    """While armed, with the alarm off, a detection switches both alarm outputs on within
    20 ms, whatever the panel is doing; the time it took is measured, up to the disarm that
    follows (an intrusion never raised before it counts as never)."""
    for pin in SENSORS:
        for t, level in run.edges(pin):
            if level != 0 or t < TASKS_START_S or not armed_at(toggles, t):
                continue
            if any(t - toggle.settle <= toggle.t <= t + REACTION_S for toggle in toggles):
                continue  # the panel may still be acting on a toggle
            if any(run.level(output, t) == 1 for output in OUTPUTS):
                continue  # the alarm is on already
            disarm = after(toggles, t, arming=False)
            on = run.first_all(OUTPUTS, 1, t, disarm.t if disarm else run.end)
            run.measure("detection to outputs", None if on is None else on - t)
            if on is None or on - t > REACTION_S:
                waited = "never" if on is None else f"only after {on - t:.3f} s"
                run.fail(t, f"{pin} detected while armed with the alarm off: both alarm outputs high {waited}, "
                            f"not within 20 ms")


def check_disarms(run, toggles):
    """A disarm (a press, or an accepted card that disarms) switches the alarm outputs off
    within 100 ms (a detection latched just before it may raise them first), and while
    the panel is disarmed no output comes on."""
    for toggle in toggles:
        if toggle.arming:
            continue
        rearm = after(toggles, toggle.t)
        until = rearm.t if rearm else math.inf
        if any(run.level(output, toggle.t) == 1 for output in OUTPUTS):
            off = run.first_all(OUTPUTS, 0, toggle.t, until)
            run.measure("disarm to outputs off", None if off is None else off - toggle.t)
        if until - toggle.t > DISARM_S and any(run.level(output, toggle.t + DISARM_S) == 1 for output in OUTPUTS):
            run.fail(toggle.t, f"a {toggle.source} disarmed the panel: the alarm outputs still on 100 ms later")
        for output in OUTPUTS:
            for t, level in run.edges(output):
                if level == 1 and toggle.t + DISARM_S < t < until:
                    run.fail(t, f"{output} came on while the panel was disarmed (by a {toggle.source} at "
                                f"{toggle.t:.6f} s)")


def check_cards(run, cards, toggles):
    """An accepted card is read ("ACCEPTED ID") within 100 ms of its last bit, whatever the
    panel is doing; a card that disarms switches the door strike on within those 100 ms."""
    for (first, last), following in zip(cards, [c[1] for c in cards[1:]] + [run.end]):
        read = next((t for t, line in run.lines if last <= t <= following and line == "ACCEPTED ID"), None)
        run.measure("card to its line", None if read is None else read - last)
        if read is None or read - last > CARD_S:
            run.fail(first, f"an accepted card was not read within 100 ms of its last bit "
                            f"({'never' if read is None else f'after {read - last:.3f} s'})")
    disarming = [toggle for toggle in toggles if toggle.source == "card" and not toggle.arming]
    for toggle, following in zip(disarming, [d.t for d in disarming[1:]] + [run.end]):
        on = run.first_all((STRIKE,), 1, toggle.t, following)
        run.measure("card to strike", None if on is None else on - toggle.t)
        if on is None or on - toggle.t > CARD_S:
            run.fail(toggle.t, f"a card disarmed the panel: the door strike on "
                               f"{'never' if on is None else f'only after {on - toggle.t:.3f} s'}, not within 100 ms")


def violation_report(run_name, found):
    """A run's report of its violations, `found` in time order: their number, the first with its
    virtual time, and up to nine more."""
    report = [f"{run_name}: {len(found)} violation(s); the first at {found[0][0]:.6f} s of virtual time: "
              f"{found[0][1]}"]
    report += [f"  also at {t:.6f} s: {what}" for t, what in found[1:10]]
    return report


def worst_latencies(latencies):
    """A summary of measured latencies: each kind's worst, how many, and how many never came."""
    parts = []
    for name in LATENCIES:
        values = latencies.get(name, [])
        came = [v for v in values if v is not None]
        never = len(values) - len(came)
        worst = "none measured" if not came else f"{max(came) * 1e3:.2f} ms" if max(came) < 1.0 else f"{max(came):.1f} s"
        parts.append(f"{name} {worst} (of {len(values)}{f', {never} never' if never else ''})")
    return "worst " + ", ".join(parts)


class Verdict(NamedTuple):
    violations: list   # (t, what), in time order
    latencies: dict    # name -> [s, or None when it never came]
    dropped: int       # e-mails dropped from a full outbox


def check(records, accepted, probe, relay_back=None, retries=None):
    """`accepted`: the accepted cards' values; `probe`: the final card's time, which must be
    read (the run did not hang); `relay_back`: see check_delivery (None: only a second
    delivery is a fault); `retries`: MAIL_RETRY_S is set (by default when the relay comes
    back)."""
    run = Run(records)
    check_lines(run)
    check_outputs(run)
    retries = relay_back is not None if retries is None else retries
    check_email_results(run, retries)
    check_delivery(run, relay_back, retries)
    cards = cards_read(run, set(accepted))
    toggles = toggles_of(run, cards)
    check_detections(run, toggles)
    check_disarms(run, toggles)
    check_cards(run, cards, toggles)
    if probe is not None and run.first_line("ACCEPTED ID", probe, probe + 5.0) is None:
        run.fail(probe, "the panel did not read the final card: it hangs")
    dropped = sum(1 for _, line in run.lines if DROPPED_LINE.fullmatch(line))
    return Verdict(sorted(run.violations), run.latencies, dropped)
