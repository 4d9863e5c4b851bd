"""What a run with a power cut during a flash operation must show, judged against the same
scenario's run without the cut. Each check takes the runs' observations (see Run) and returns
the problems it found, as texts; none when it holds.

A run's observations: its console lines, the e-mails the relay accepted with their Message-ID,
the pads' last levels, and the event log (tools/event_log.py --json) of its flash at the end
and, for a cut, of the flash as the cut's operation began (`before`: the records complete
then) and as the cut left it (`after`: what the next start-up read)."""

import re
from dataclasses import dataclass, field
from typing import Optional

# app/event_log.h
EVENT_MAIL_START, EVENT_MAIL_DONE = 7, 8
EVENT_MAIL_REFUSED, EVENT_MAIL_DROPPED = 2, 3
EVENT_NO_MAIL = 0xFF
# app/outbox.h's MAIL_ kinds and their subjects; the first four are the alarms and restores.
SUBJECTS = ["ALARMA", "ALARMA", "ALARMA", "ALARMA RESTABLECIDA", "INTRUSIÓN MODO ARMADO",
            "INTRUSIÓN MODO DESARMADO", "PRUEBA PERIÓDICA", "REINICIO"]
ALARM_OR_RESTORE = range(4)

STORE_COUNT = re.compile(r"Registro de eventos: (\d+) eventos")
# The store started afresh, could not write an event, or events were lost before it could.
STORE_RESET = "Registro de eventos dañado"
STORE_TROUBLE = re.compile(r"Registro de eventos dañado|Registro de eventos: (no se pudo guardar|\d+ eventos perdidos)")
PRINT_START = "Registro de eventos, del más antiguo al más reciente:"
PRINT_END = re.compile(r"Fin del registro: (\d+) eventos")
PRINTED_EVENT = re.compile(r"#\d+ ")
RESTORED = re.compile(r"E-mails pendientes recuperados: (\d+)")
MESSAGE_ID = re.compile(r"<(\d+)\.(\d+)\.(\d+)@([^>]+)>")
# What a record holds, without where it lies.
WHERE = ("sector", "unit", "line")


@dataclass
class Cut:
    step: int
    at_us: float          # when the supply went
    back_us: float        # when it came back


@dataclass
class Run:
    console: list                      # (t_us, text) of each log line, without "LOG_INFO: "
    emails: list                       # (t_us, subject, Message-ID or None)
    pads: dict                         # the last level of each pad in the trace
    final: dict                        # the event log at the end
    cut: Optional[Cut] = None
    before: Optional[dict] = None
    after: Optional[dict] = None
    problems: list = field(default_factory=list)


def content(record):
    return {k: v for k, v in record.items() if k not in WHERE}


def by_sequence(log):
    return {r["sequence"]: r for r in log["records"]} if log else {}


def kept_anyway(sequence, final, kept):
    """Whether a record may have gone: a compaction drops what is older than the newest `kept`."""
    newest = max((r["sequence"] for r in final["records"]), default=-1)
    return newest - sequence >= kept


def store_parses(run):
    """The store at the end is a store, with each record once; so is what the cut left, unless
    the cut came before the store's first sector was whole (nothing to lose then: a torn first
    header reads as garbage, and the start-up says so); the start-up after the cut read as many
    records as the printer finds in what the cut left; no other log line of trouble."""
    problems = []
    fresh = run.before is not None and run.before["start"] != "intact"
    for name, log in (("at the end", run.final), ("as the cut left it", run.after)):
        if log is None:
            continue
        if log["start"] != "intact" and not (fresh and log is run.after):
            problems.append(f"the flash {name} holds no store ({log['start']})")
        if log["duplicates"]:
            problems.append(f"the flash {name} holds {log['duplicates']} record(s) twice")
    for t, text in run.console:
        if STORE_TROUBLE.match(text) and not (fresh and text.startswith(STORE_RESET)):
            problems.append(f"at {t / 1e6:.6f} s the console says {text!r}")
    if run.cut and run.after is not None:
        counts = [(t, int(m.group(1))) for t, text in run.console
                  if t > run.cut.at_us and (m := STORE_COUNT.fullmatch(text))]
        expected = len(run.after["records"]) + run.after["duplicates"]
        if not counts:
            problems.append("no start-up after the cut said how many events it read")
        elif counts[0][1] != expected:
            problems.append(f"the start-up after the cut read {counts[0][1]} events, "
                            f"the printer finds {expected} in what the cut left")
    return problems


def records_kept(run, uncut, kept):
    """Every record complete when the cut's operation began is still there, whole and the
    same, as the cut left the flash and at the end (unless old enough for a compaction to
    drop); and it is the record the run without the cut holds under its number."""
    problems = []
    if run.before is None:
        return problems
    uncut_records = by_sequence(uncut.final)
    for name, log in (("as the cut left it", run.after), ("at the end", run.final)):
        if log is None:
            continue
        held = by_sequence(log)
        for sequence, record in by_sequence(run.before).items():
            if sequence not in held:
                if not (log is run.final and kept_anyway(sequence, run.final, kept)):
                    problems.append(f"record #{sequence} ({record['line']}) is lost {name}")
            elif content(held[sequence]) != content(record):
                problems.append(f"record #{sequence} {name} reads {held[sequence]['line']!r}, "
                                f"it was {record['line']!r}")
    for sequence, record in by_sequence(run.before).items():
        if sequence in uncut_records and content(uncut_records[sequence]) != content(record):
            problems.append(f"record #{sequence} before the cut ({record['line']!r}) differs from the run "
                            f"without the cut ({uncut_records[sequence]['line']!r})")
    return problems


def printed_alike(run):
    """The panel's own print of its log at the end (the installer's `registro`) holds the
    printer's lines, byte for byte, and says how many."""
    starts = [i for i, (_, text) in enumerate(run.console) if text == PRINT_START]
    if not starts:
        return ["the panel never printed its log"]
    printed, said = [], None
    for _, text in run.console[starts[-1] + 1:]:
        if found := PRINT_END.fullmatch(text):
            said = int(found.group(1))
            break
        if PRINTED_EVENT.match(text):
            printed.append(text)
    expected = [r["line"] for r in run.final["records"]]
    problems = []
    if said != len(expected):
        problems.append(f"the panel's print of its log ends with {said} events, the printer finds {len(expected)}")
    differing = [(p, e) for p, e in zip(printed, expected) if p != e]
    if len(printed) != len(expected) or differing:
        first = differing[0] if differing else (printed[len(expected):] or expected[len(printed):])
        problems.append(f"the panel printed {len(printed)} lines, the printer {len(expected)}; first difference: "
                        f"{first}")
    return problems


def sequence_whole(run, kept):
    """The newest `kept` numbers (all of them, in a shorter log) each have their record: a
    number is spent only by a record that was completed."""
    numbers = sorted(r["sequence"] for r in run.final["records"])
    if not numbers:
        return ["the log at the end is empty"]
    missing = sorted(set(range(max(numbers[0], numbers[-1] - kept + 1), numbers[-1] + 1)) - set(numbers))
    return [f"the log at the end lacks #{', #'.join(map(str, missing[:10]))}"] if missing else []


def mail_events(run):
    """The events that make an e-mail, by number, from the logs before the cut and at the end."""
    events = {**by_sequence(run.before), **by_sequence(run.final)}
    return {n: r for n, r in events.items()
            if r["mail"] != EVENT_NO_MAIL and r["kind"] not in (EVENT_MAIL_START, EVENT_MAIL_DONE)}


def emails_delivered(run, domain, most, kept):
    """Every e-mail event's e-mail accepted by the relay at least once (unless its log says it
    was refused or dropped; never an alarm's or a restore's) and at most `most` times, always
    with the same Message-ID, the one its MAIL_START records; each accepted e-mail is one of
    them."""
    problems = []
    events = mail_events(run)
    records = list(by_sequence(run.before).values()) + run.final["records"]
    starts, given_up = {}, set()
    for r in records:
        if r["kind"] == EVENT_MAIL_START:
            starts.setdefault(r["detail"], set()).add(f"<{r['id_restarts']}.{r['detail']}.{r['id_clock']}@{domain}>")
        elif r["kind"] == EVENT_MAIL_DONE and r["source"] in (EVENT_MAIL_REFUSED, EVENT_MAIL_DROPPED):
            given_up.add(r["detail"])
    accepted = {}
    for t, subject, message_id in run.emails:
        found = MESSAGE_ID.fullmatch(message_id or "")
        event = int(found.group(2)) if found else None
        if event not in events:
            problems.append(f"at {t / 1e6:.6f} s the relay accepted {subject!r} ({message_id}) for no e-mail event")
            continue
        if subject != SUBJECTS[events[event]["mail"]]:
            problems.append(f"at {t / 1e6:.6f} s the relay accepted {subject!r} for {events[event]['line']!r}")
        accepted.setdefault(event, []).append(message_id)
    for event, record in sorted(events.items()):
        ids = accepted.get(event, [])
        if not ids and (event not in given_up or record["mail"] in ALARM_OR_RESTORE):
            problems.append(f"the e-mail of {record['line']!r} was never delivered")
        if len(ids) > most:
            problems.append(f"the e-mail of {record['line']!r} was delivered {len(ids)} times")
        if len(set(ids)) > 1:
            problems.append(f"the e-mail of {record['line']!r} went out under {len(set(ids))} Message-IDs: "
                            f"{', '.join(sorted(set(ids)))}")
        recorded = starts.get(event, set())
        if ids and not recorded and not kept_anyway(event, run.final, kept):
            problems.append(f"the e-mail of {record['line']!r} went out without its start in the log")
        if len(recorded) > 1 or (ids and recorded and ids[0] not in recorded):
            problems.append(f"the e-mail of {record['line']!r} went out as {ids[0] if ids else 'nothing'}, "
                            f"its log holds {', '.join(sorted(recorded))}")
    return problems


def deliveries(run):
    """How often the relay accepted each event's e-mail, by the event named in its Message-ID."""
    counts = {}
    for _, _, message_id in run.emails:
        if found := MESSAGE_ID.fullmatch(message_id or ""):
            counts[int(found.group(2))] = counts.get(int(found.group(2)), 0) + 1
    return counts


def restored_after_cut(run):
    """The e-mails the start-up after the cut put back into the outbox."""
    for t, text in run.console:
        if t > run.cut.at_us and (found := RESTORED.fullmatch(text)):
            return int(found.group(1))
    return 0


def armed_at_end(run):
    """The panel ends armed: the armed indicator released (high), the disarmed one low."""
    if run.pads.get("P0.0") == 1 and run.pads.get("P0.6") == 0:
        return []
    return [f"the panel is not armed at the end: P0.0 {run.pads.get('P0.0')}, P0.6 {run.pads.get('P0.6')}"]


def check_uncut(run, domain, kept):
    """The run without a cut: its store, its log whole and printed alike, every e-mail delivered
    once, armed."""
    if run.final is None:
        return ["the run left no flash"]
    return (store_parses(run) + sequence_whole(run, kept) + printed_alike(run) + emails_delivered(run, domain, 1, kept)
            + armed_at_end(run))


def check_cut(run, uncut, domain, kept):
    """A run with its cut: the store parses, no complete record lost, the numbers whole, the
    panel's print as the printer's, each e-mail delivered once or twice under one Message-ID,
    armed at the end."""
    if run.final is None:
        return ["the run left no flash"]
    if run.cut is None:
        return ["the run never reached its cut"]
    return (store_parses(run) + records_kept(run, uncut, kept) + sequence_whole(run, kept) + printed_alike(run) +
            emails_delivered(run, domain, 2, kept) + armed_at_end(run))
