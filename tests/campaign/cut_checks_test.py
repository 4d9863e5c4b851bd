#!/usr/bin/env python3
"""The campaign's checks on runs made by hand: a cut run that keeps them, one that the cut
met before the store's first sector was whole, one whose oldest records a compaction dropped,
and one fault of each kind that a check must catch (the panel's print of its log among
them)."""

import copy
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cut_checks  # noqa: E402
from cut_checks import Cut, Run  # noqa: E402

DOMAIN = "panel.example.net"
KEPT = 600
ALARM_ID = f"<4.1.9@{DOMAIN}>"


def record(sequence, kind, line, mail=0xFF, source=0, detail=0, id_restarts=0, id_clock=0):
    return {"sequence": sequence, "kind": kind, "length": 24, "mail": mail, "source": source, "restarts": 0,
            "uptime_s": sequence, "date": 0, "detail": detail, "id_restarts": id_restarts, "id_clock": id_clock,
            "sector": 0, "unit": sequence + 1, "line": line}


# Before the cut: the start, an alarm, its e-mail started with its Message-ID fixed.
BEFORE = [record(0, 1, "#0 Reinicio: encendido"),
          record(1, 2, "#1 Alarma activada", mail=0, source=1),
          record(2, 7, "#2 E-mail de alarma en envío, evento #1", mail=0, detail=1, id_restarts=4, id_clock=9)]
# After it: the start the cut made, the alarm's e-mail delivered again (the cut had come between
# the relay's 250 and its outcome's record).
AFTER_CUT = [record(3, 1, "#3 Reinicio: encendido"),
             record(4, 8, "#4 E-mail de alarma enviado, evento #1", mail=0, source=1, detail=1)]


def log(records, start="intact"):
    return {"start": start, "records": copy.deepcopy(records), "duplicates": 0}


def cut_run():
    return Run(console=[(17_000_000, "Reinicio: encendido"), (25_000_000, "Registro de eventos: 3 eventos")],
               emails=[(16_000_000, "ALARMA", ALARM_ID), (27_000_000, "ALARMA", ALARM_ID)],
               pads={"P0.0": 1, "P0.6": 0}, final=log(BEFORE + AFTER_CUT), cut=Cut(5, 16_500_000, 17_000_000),
               before=log(BEFORE), after=log(BEFORE))


def uncut_run():
    return Run(console=[], emails=[(16_000_000, "ALARMA", ALARM_ID)], pads={"P0.0": 1, "P0.6": 0},
               final=log(BEFORE + [record(3, 8, "#3 E-mail de alarma enviado, evento #1", mail=0, source=1,
                                          detail=1)]))


def printed(run):
    """The panel prints its log at the end, as the printer reads it."""
    if run.final is None:
        return run
    lines = [cut_checks.PRINT_START] + [r["line"] for r in run.final["records"]] + [
        f"Fin del registro: {len(run.final['records'])} eventos"]
    run.console += [(40_000_000 + i, line) for i, line in enumerate(lines)]
    return run


def problems_of(run, uncut=None, kept=KEPT):
    return cut_checks.check_cut(printed(run), uncut or uncut_run(), DOMAIN, kept)


def drop(records, sequence):
    records[:] = [r for r in records if r["sequence"] != sequence]


def fresh_store(run):
    """The cut tore the first sector's header: the store was blank before it."""
    run.before, run.after = log([], start="empty"), log([], start="reset")
    run.console[1:] = [(25_000_000, "Registro de eventos dañado: se empieza de nuevo"),
                       (25_000_010, "Registro de eventos: 0 eventos")]
    run.emails = []
    run.final = log([record(0, 9, "#0 Registro de eventos iniciado de nuevo"), record(1, 1, "#1 Reinicio")])


def compacted(run):
    """The oldest record has gone in a compaction: older than the newest KEPT."""
    drop(run.final["records"], 0)


# (what the run shows, what the checks must say; None: nothing)
CASES = [
    ("a cut run that keeps every rule", lambda run: None, None),
    ("a cut before the store's first header was whole", fresh_store, None),
    ("no store at the end", lambda run: run.final.update(start="reset"), "the flash at the end holds no store"),
    ("no store as the cut left it", lambda run: run.after.update(start="reset"),
     "the flash as the cut left it holds no store"),
    ("a record found twice", lambda run: run.final.update(duplicates=1), "holds 1 record(s) twice"),
    ("a store that could not write", lambda run: run.console.append((30_000_000, "Registro de eventos: no se pudo "
                                                                     "guardar un evento")), "the console says"),
    ("events lost before the store could take them",
     lambda run: run.console.append((30_000_000, "Registro de eventos: 3 eventos perdidos")), "the console says"),
    ("a store started afresh although it held records",
     lambda run: run.console.append((25_000_005, "Registro de eventos dañado: se empieza de nuevo")),
     "the console says"),
    ("a start-up that read another count", lambda run: run.console.__setitem__(1, (25_000_000, "Registro de eventos: "
                                                                                "2 eventos")),
     "the start-up after the cut read 2 events, the printer finds 3"),
    ("no start-up after the cut", lambda run: run.console.pop(), "no start-up after the cut said"),
    ("a record lost by the cut", lambda run: drop(run.after["records"], 1),
     "record #1 (#1 Alarma activada) is lost as the cut left it"),
    ("a record changed at the end", lambda run: run.final["records"][1].update(source=2, line="#1 otra"),
     "record #1 at the end reads '#1 otra', it was '#1 Alarma activada'"),
    ("a run that was another before its cut", lambda run: run.before["records"][0].update(detail=1),
     "record #0 before the cut ('#0 Reinicio: encendido') differs from the run without the cut"),
    ("a number without its record", lambda run: drop(run.final["records"], 3), "the log at the end lacks #3"),
    ("an alarm never delivered", lambda run: run.emails.clear(),
     "the e-mail of '#1 Alarma activada' was never delivered"),
    ("an alarm delivered thrice", lambda run: run.emails.append((30_000_000, "ALARMA", ALARM_ID)),
     "was delivered 3 times"),
    ("two Message-IDs for one e-mail", lambda run: run.emails.__setitem__(1, (27_000_000, "ALARMA",
                                                                              f"<5.1.2@{DOMAIN}>")),
     "went out under 2 Message-IDs"),
    ("a Message-ID that is not the one its log fixed",
     lambda run: run.emails.__setitem__(slice(None), [(16_000_000, "ALARMA", f"<5.1.2@{DOMAIN}>")]),
     f"went out as <5.1.2@{DOMAIN}>, its log holds {ALARM_ID}"),
    ("an e-mail without its start in the log", lambda run: [drop(r, 2) for r in (run.before["records"],
                                                                                 run.final["records"])],
     "went out without its start in the log"),
    ("an e-mail of no event", lambda run: run.emails.append((30_000_000, "ALARMA", f"<4.3.9@{DOMAIN}>")),
     f"accepted 'ALARMA' (<4.3.9@{DOMAIN}>) for no e-mail event"),
    ("another subject than its event's", lambda run: run.emails.append((30_000_000, "REINICIO", ALARM_ID)),
     "accepted 'REINICIO' for '#1 Alarma activada'"),
    ("an alarm refused for good is still owed", lambda run: (run.emails.clear(), run.final["records"][4].update(
        source=cut_checks.EVENT_MAIL_REFUSED)), "was never delivered"),
    ("a panel disarmed at the end", lambda run: run.pads.update({"P0.0": 0, "P0.6": 1}), "not armed at the end"),
    ("a run that never cut", lambda run: setattr(run, "cut", None), "never reached its cut"),
    ("a run that left no flash (it crashed)", lambda run: setattr(run, "final", None), "the run left no flash"),
]


class CutChecks(unittest.TestCase):
    def test_each_case_is_judged_as_it_should_be(self):
        for name, change, says in CASES:
            with self.subTest(name):
                run = cut_run()
                change(run)
                found = problems_of(run)
                if says is None:
                    self.assertEqual(found, [])
                else:
                    self.assertTrue(any(says in p for p in found), found)

    def test_the_panels_print_of_its_log_is_the_printers(self):
        faults = [
            ("no print", lambda console: console.clear(), "the panel never printed its log"),
            ("a line of its own", lambda console: console.__setitem__(-3, (0, "#3 arranque 1 +0:00:00 Reinicio: otra")),
             "first difference: ('#3 arranque 1 +0:00:00 Reinicio: otra', '#3 Reinicio: encendido')"),
            ("a line less", lambda console: console.pop(-2), "the panel printed 4 lines, the printer 5"),
            ("another count", lambda console: console.__setitem__(-1, (0, "Fin del registro: 4 eventos")),
             "ends with 4 events, the printer finds 5"),
        ]
        for name, change, says in faults:
            with self.subTest(name):
                run = printed(cut_run())
                change(run.console)
                found = cut_checks.check_cut(run, uncut_run(), DOMAIN, KEPT)
                self.assertTrue(any(says in p for p in found), found)

    def test_a_compaction_drops_only_what_is_older_than_the_newest_kept(self):
        run = cut_run()
        compacted(run)
        self.assertEqual(problems_of(run, kept=4), [])
        self.assertTrue(any("record #0" in p for p in problems_of(run, kept=5)))

    def test_a_notice_refused_for_good_need_not_arrive(self):
        run = cut_run()
        run.before["records"].append(record(5, 5, "#5 Desarmado con la tarjeta 1", mail=5, source=4, detail=1))
        run.final["records"] += [run.before["records"][-1],
                                 record(6, 8, "#6 E-mail de desarmado rechazado, evento #5", mail=5,
                                        source=cut_checks.EVENT_MAIL_REFUSED, detail=5)]
        run.console[1] = (25_000_000, "Registro de eventos: 4 eventos")
        run.after = log(run.before["records"])
        self.assertEqual(problems_of(run), [])

    def test_the_run_without_a_cut_delivers_each_e_mail_once(self):
        uncut = printed(uncut_run())
        self.assertEqual(cut_checks.check_uncut(uncut, DOMAIN, KEPT), [])
        uncut.emails.append((30_000_000, "ALARMA", ALARM_ID))
        self.assertTrue(any("delivered 2 times" in p for p in cut_checks.check_uncut(uncut, DOMAIN, KEPT)))


if __name__ == "__main__":
    unittest.main()
