"""The soak's invariants over a run's trace (corvane-sim --trace, JSON lines). Each
violation is (time in s, what). The scenario's cards and their times come from the soak."""

import re

OUTPUTS = ("P0.7", "P0.8")
REACTION_S = 0.020          # alarm outputs and a detection's alarm follow within 20 ms
CARD_READ_S = 0.100         # an accepted card is read within 100 ms of its last bit
EMAIL_START = "$$$set "     # an e-mail dialogue begins by setting the module's TCP client
EMAIL_LEAD_S = 1.5          # from the decision to send to the module's first byte
EMAIL_CHAIN_S = 3.0         # between one e-mail's last byte and the next one's first, in a queue

APP_LINES = {
    "Reposo", "Alarma Activada", "Detección Magnético", "Detección Volumétrico",
    "Detección Magnético y Volumétrico", "E-mail de alarma enviado", "E-mail de alarma no enviado",
    "Alarma restablecida", "E-mail de restableciemiento de alarma enviado",
    "E-mail de restableciemiento de alarma no enviado", "ACCEPTED ID", "DENIED ID",
}
DETECTION_LINES = ("Detección Magnético", "Detección Volumétrico", "Detección Magnético y Volumétrico")
ID_LINE = re.compile(r"ID: [0-9]+")
# The outbox's lines: a retry's result, an e-mail dropped from a full outbox, the test e-mail.
EMAIL_NAMES = r"(alarma|restableciemiento de alarma|armado|desarmado|prueba periódica)"
RETRY_LINE = re.compile(rf"E-mail de {EMAIL_NAMES} (enviado|no enviado|rechazado) en el reintento [0-9]+")
OUTBOX_LINE = re.compile(rf"E-mail de {EMAIL_NAMES} descartado: bandeja de salida llena"
                         r"|E-mail de prueba periódica (enviado|no enviado)")
RETRY_SUBJECTS = {"alarma": "ALARMA", "restableciemiento de alarma": "ALARMA RESTABLECIDA",
                  "armado": "INTRUSIÓN MODO ARMADO", "desarmado": "INTRUSIÓN MODO DESARMADO"}
RETRY_WINDOW_S = 60.0       # a retry's "enviado" follows the relay's acceptance closely
MODULE_REPLY = "LOG WiFly: Hemos recibido "
MODULE_REPLY_TEXT = re.compile(r"LOG WiFly: Hemos recibido [0-9]+ chars con: (.*)", re.S)
PREFIX = "\nLOG_INFO: "


class Run:
    def __init__(self, records):
        self.console = []   # (t, text after the prefix, or None for a line without it)
        self.pins = {}      # name -> [(t, level)]
        self.emails = []    # (t, subject)
        self.uart3 = []     # (t, whether an e-mail dialogue begins there)
        self.tcp = []       # (t, "open" or "closed"): the module's TCP connection
        self.end = 0.0
        self.violations = []
        for r in records:
            t = r["t_us"] / 1e6
            self.end = max(self.end, t)
            kind = r["kind"]
            if kind == "console":
                self.console.append((t, r["text"]))
            elif kind == "pin":
                self.pins.setdefault(r["pin"], []).append((t, r["level"]))
            elif kind == "email":
                self.emails.append((t, r["subject"]))
            elif kind == "uart3":
                self.uart3.append((t, r["dir"] == "tx" and r["text"].startswith(EMAIL_START)))
            elif kind == "tcp":
                self.tcp.append((t, r["event"]))
        self.lines = []  # (t, app text) of every whole log line
        self.replies = []  # (t, first line of a module reply the panel logged)
        self.email_windows = self._email_windows()

    def fail(self, t, what):
        self.violations.append((t, what))

    def level(self, pin, t):
        """The pin's level just after time t (None before its first change)."""
        level = None
        for at, value in self.pins.get(pin, []):
            if at > t:
                break
            level = value
        return level

    def edges(self, pin):
        return self.pins.get(pin, [])

    def in_email(self, t):
        return any(start <= t <= end for start, end in self.email_windows)

    def _email_windows(self):
        """Each e-mail dialogue: from its first line to the module's last byte before the
        next dialogue (a dialogue may wait 30 s for a silent relay)."""
        windows = []
        for t, starts in self.uart3:
            if starts:
                windows.append([t, t])
            elif windows:
                windows[-1][1] = t
        return [(start - EMAIL_LEAD_S, end + 0.1) for start, end in windows]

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
        if body in APP_LINES or ID_LINE.fullmatch(body) or RETRY_LINE.fullmatch(body) or OUTBOX_LINE.fullmatch(body):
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
        for pin in OUTPUTS:
            if run.level(pin, t + REACTION_S) != want:
                run.fail(t, f"{pin} not {'high' if want else 'low'} 20 ms after \"{line}\"")
    for pin in OUTPUTS:
        for t, level in run.edges(pin):
            if t < 10.0:
                continue  # the start-up sets the outputs
            line = "Alarma Activada" if level else "Alarma restablecida"
            if run.first_line(line, t - REACTION_S, t + REACTION_S) is None:
                run.fail(t, f"{pin} went {'high' if level else 'low'} without \"{line}\"")


def check_email_results(run):
    """Every alarm or restore e-mail attempt logs exactly one result line, "enviado" only
    when the relay accepted a message with that subject since the attempt began. An alarm
    e-mail starts with "Alarma Activada" and its detection line, a restore e-mail with
    "Alarma restablecida"."""
    subjects = {"alarma": "ALARMA", "restableciemiento de alarma": "ALARMA RESTABLECIDA"}
    results = {f"E-mail de {name} {verdict}": (name, verdict == "enviado")
               for name in subjects for verdict in ("enviado", "no enviado")}
    attempts = {}  # name -> (start, whether a result must follow)
    previous = None
    for t, line in run.lines:
        began = None
        if previous == "Alarma Activada" and line in DETECTION_LINES:
            began = ("alarma", True)
        elif line == "Alarma restablecida":
            began = ("restableciemiento de alarma", True)
        previous = line
        if began:
            name, required = began
            if name in attempts and attempts[name][1]:
                run.fail(t, f"a new {name} e-mail began before the last one logged its result")
            attempts[name] = (t, required)
        elif line in results:
            name, sent = results[line]
            start, _ = attempts.pop(name, (None, False))
            if start is None:
                run.fail(t, f"\"{line}\" without an attempt, or a second result")
                continue
            accepted = any(start <= at <= t and s == subjects[name] for at, s in run.emails)
            if sent and not accepted:
                run.fail(t, f"\"{line}\" but the relay accepted no \"{subjects[name]}\" e-mail")
        elif (retry := RETRY_LINE.fullmatch(line)) and retry.group(2) == "enviado":
            subject = RETRY_SUBJECTS.get(retry.group(1))
            if subject and not any(t - RETRY_WINDOW_S <= at <= t and s == subject for at, s in run.emails):
                run.fail(t, f"\"{line}\" but the relay accepted no \"{subject}\" e-mail")
    for name, (start, required) in attempts.items():
        if required and run.end - start > 150.0:
            run.fail(start, f"the {name} e-mail attempt logged no result")


def permanent(reply):
    """Whether the relay's reply that ended a dialogue refuses for good: a 5xx, or a 2xx or
    3xx that ended it (an offer the panel cannot use). A 4xx, a close, silence or no
    connection may pass."""
    code = re.match(r"[0-9]{3}", reply)
    return bool(code) and not reply.startswith("4")


def check_delivery(run, relay_back):
    """Every alarm and restore e-mail made is delivered once the relay is back, none twice.
    Each e-mail made ends one way: the relay accepts it once, a permanent refusal drops it
    (at its first attempt "no enviado" after a refusing reply, at a retry "rechazado"), or a
    full outbox drops it ("descartado"). The built-in relay never loses its 250 after taking
    a message, so no acceptance is ever a second one. `relay_back`: from this time the relay
    accepts for good and nothing new is made; by the run's end every e-mail is settled."""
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
        dropped = re.fullmatch(rf"E-mail de {EMAIL_NAMES} descartado: bandeja de salida llena", text)
        if first and first.group(1) in names:
            reply = next((r for at, r in reversed(run.replies) if at <= t), "")
            if permanent(reply) or relay_back is None:
                open_[first.group(1)] -= 1
        elif retry and retry.group(1) in names and retry.group(2) == "rechazado":
            open_[retry.group(1)] -= 1
        elif dropped and dropped.group(1) in names:
            open_[dropped.group(1)] -= 1
    if relay_back is None:
        return
    for name, left in open_.items():
        if left > 0:
            run.fail(relay_back, f"{left} {name} e-mail(s) made were never delivered, though the relay "
                                 f"accepted from {relay_back:.3f} s to the end of the run")


def check_detections(run):
    """While armed, with the alarm off and not inside an e-mail, a detection raises the
    alarm within 20 ms."""
    for pin in ("P0.1", "P0.2"):
        for t, level in run.edges(pin):
            if level != 0 or t < 11.0 or run.in_email(t) or run.in_email(t + REACTION_S):
                continue
            armed = run.level("P0.0", t) == 1 and run.level("P0.0", t + REACTION_S) == 1
            alarm_off = run.level("P0.7", t) == 0
            if armed and alarm_off and run.first_line("Alarma Activada", t, t + REACTION_S) is None:
                run.fail(t, f"{pin} detected while armed and no \"Alarma Activada\" within 20 ms")


def access_task_busy(run):
    """When the access task is inside its own e-mail: from each accepted card's line to the
    end of the module's traffic that follows it. Its e-mail waits in the outbox behind the
    ones made before it, so the module's dialogues that follow one another closely (within
    EMAIL_CHAIN_S) count as one stretch of traffic."""
    busy = []
    for t, line in run.lines:
        if line != "ACCEPTED ID":
            continue
        end = None
        for start, stop in run.email_windows:
            if end is None:
                if stop > t + EMAIL_LEAD_S:
                    end = stop
            elif start - end <= EMAIL_CHAIN_S:
                end = max(end, stop)
            else:
                break
        busy.append((t, end if end is not None else run.end))
    return busy


def check_cards(run, cards):
    """An accepted card presented while the access task is free is read."""
    busy = access_task_busy(run)
    for start, end in cards:
        if start < 11.0 or any(b <= end + CARD_READ_S and start <= e for b, e in busy):
            continue
        if run.first_line("ACCEPTED ID", end, end + CARD_READ_S) is None:
            run.fail(start, "an accepted card, presented while the panel was free, was not read")


def violation_report(run_name, found):
    """A run's report of its violations, `found` in time order: their number, the first with its
    virtual time, and up to nine more."""
    report = [f"{run_name}: {len(found)} violation(s); the first at {found[0][0]:.6f} s of virtual time: "
              f"{found[0][1]}"]
    report += [f"  also at {t:.6f} s: {what}" for t, what in found[1:10]]
    return report


def check(records, cards, probe, relay_back=None):
    """`cards`: (first bit, last bit) times of the accepted cards; `probe`: the final card's
    time, which must be read (the run did not hang); `relay_back`: see check_delivery (None:
    the panel tries each e-mail once, and only a second delivery is a fault)."""
    run = Run(records)
    check_lines(run)
    check_outputs(run)
    check_email_results(run)
    check_delivery(run, relay_back)
    check_detections(run)
    check_cards(run, cards)
    if probe is not None and run.first_line("ACCEPTED ID", probe, probe + 5.0) is None:
        run.fail(probe, "the panel did not read the final card: it hangs")
    return sorted(run.violations)
