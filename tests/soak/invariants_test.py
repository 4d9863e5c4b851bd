"""The soak's invariants on traces made by hand: a run that keeps them, and one fault
of each kind that each of them must catch."""

import copy
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import invariants  # noqa: E402


def us(seconds):
    return round(seconds * 1e6)


def line(t, text):
    return {"t_us": us(t), "kind": "console", "text": f"\nLOG_INFO: {text}\r"}


def pin(t, name, level):
    return {"t_us": us(t), "kind": "pin", "pin": name, "level": level}


def uart3(t, text="QUIT\r\n"):
    return {"t_us": us(t), "kind": "uart3", "dir": "tx", "text": text}


def dialogue(start, end):
    """An e-mail dialogue's first and last UART3 records."""
    return [uart3(start, "$$$set ip proto 2\r\n"), uart3(end)]


def email(t, subject):
    return {"t_us": us(t), "kind": "email", "from": "a", "to": "b", "subject": subject, "body": "x\r\n"}


CARD = 0x249F1B          # the accepted card
UNKNOWN = 0x1234567
ACCEPTED = [CARD]


def card(t, value=CARD, interval=0.002):
    """The reader's 26 pulses of a frame from time t, first bit = bit 25 (its last bit at
    t + 25 intervals)."""
    records = []
    for i in range(invariants.WIEGAND_BITS):
        data = "P2.11" if value >> (invariants.WIEGAND_BITS - 1 - i) & 1 else "P2.10"
        records += [pin(t + i * interval, data, 0), pin(t + i * interval + 50e-6, data, 1)]
    return records


def press(t, bounce=0):
    """A press of the button with `bounce` extra falling edges 1 ms apart, released 100 ms
    after the last."""
    records = []
    for i in range(bounce + 1):
        records += [pin(t + i * 0.001, "P2.12", 0), pin(t + i * 0.001 + 0.0005, "P2.12", 1)]
    return records[:-1] + [pin(t + bounce * 0.001 + 0.1, "P2.12", 1)]


def outputs(t, level):
    return [pin(t, "P0.7", level), pin(t, "P0.8", level)]


def raised(t, detection):
    """An alarm from time t: its lines, both outputs on, its e-mail failed (the relay is not
    asked to come back)."""
    return [line(t, "Alarma Activada"), line(t + 0.00002, detection), *outputs(t + 0.00005, 1),
            line(t + 1.5, "E-mail de alarma no enviado")]


def restored(t):
    """The alarm restored at time t: its line, both outputs off, its e-mail failed."""
    return [line(t, "Alarma restablecida"), *outputs(t + 0.00005, 0),
            line(t + 1.5, "E-mail de restableciemiento de alarma no enviado")]


# The door opens at 15 s while armed: alarm and e-mail; an accepted card at 30 s
# disarms (door strike, restore e-mail, disarm e-mail); the probe card at 60 s re-arms.
ALARM_ON = outputs(15.005, 1)
ALARM_MAIL = email(16.65, "ALARMA")
ALARM_SENT = line(16.68, "E-mail de alarma enviado")
CONNECT_FAILED = line(16.6, "LOG WiFly: Hemos recibido 14 chars con: Connect FAILED")
ALARM_A_OFF = pin(30.07, "P0.7", 0)
STRIKE_ON = pin(30.062, "P0.9", 1)
PROBE_READ = [line(60.06, "ACCEPTED ID"), line(60.062, "ID: 2400027"), pin(60.064, "P0.0", 1),
              *dialogue(61.3, 61.71)[:1], email(61.7, "INTRUSIÓN MODO ARMADO"), *dialogue(61.3, 61.71)[1:]]
GOOD = [
    *outputs(8.0, 0), pin(8.0, "P0.9", 0), pin(10.38, "P0.0", 1),
    line(10.38, "Reposo"),
    pin(15.0, "P0.1", 0),
    line(15.0001, "Alarma Activada"), line(15.002, "Detección Magnético"),
    *ALARM_ON,
    *dialogue(16.3, 16.66)[:1], ALARM_MAIL, *dialogue(16.3, 16.66)[1:],
    ALARM_SENT,
    pin(17.0, "P0.1", 1),
    *card(30.0),
    line(30.06, "ACCEPTED ID"), STRIKE_ON, line(30.062, "ID: 2400027"),
    line(30.064, "Alarma restablecida"), pin(30.066, "P0.0", 0), ALARM_A_OFF, pin(30.07, "P0.8", 0),
    pin(32.062, "P0.9", 0),
    *dialogue(32.6, 33.11)[:1], email(33.1, "ALARMA RESTABLECIDA"), *dialogue(32.6, 33.11)[1:],
    line(33.13, "E-mail de restableciemiento de alarma enviado"),
    *dialogue(34.9, 35.21)[:1], email(35.2, "INTRUSIÓN MODO DESARMADO"), *dialogue(34.9, 35.21)[1:],
    *card(60.0),
] + PROBE_READ
PROBE = 60.0


def with_changes(drop=(), add=()):
    records = [copy.deepcopy(r) for r in GOOD if r not in drop] + list(add)
    return sorted(records, key=lambda r: r["t_us"])


def violations(records, probe=PROBE, relay_back=None, retries=None):
    return invariants.check(records, ACCEPTED, probe, relay_back, retries).violations


class Invariants(unittest.TestCase):
    def assertCaught(self, records, says, probe=PROBE):
        found = violations(records, probe)
        self.assertTrue(any(says in what for _, what in found), f"{says!r} not in {found}")

    def assertHolds(self, records):
        self.assertEqual(violations(records), [])

    def assertEachCase(self, cases, common=()):
        """Each (name, records added to GOOD, what a violation says or None: they all hold)."""
        for name, add, says in cases:
            with self.subTest(name):
                records = with_changes(add=[*common, *add])
                if says is None:
                    self.assertHolds(records)
                else:
                    self.assertCaught(records, says)

    def test_a_run_that_keeps_them(self):
        self.assertHolds(GOOD)

    def test_outputs_late_after_the_alarm_line(self):
        late = outputs(15.03, 1)
        self.assertCaught(with_changes(drop=ALARM_ON, add=late), "P0.7 not high within 20 ms after")

    def test_an_output_edge_without_its_line(self):
        self.assertCaught(with_changes(add=[pin(40.0, "P0.8", 1)]), "P0.8 went high without \"Alarma Activada\"")

    def test_a_restore_that_leaves_the_outputs_on(self):
        self.assertCaught(with_changes(drop=[ALARM_A_OFF]), "P0.7 not low within 20 ms after \"Alarma restablecida\"")

    def test_a_split_and_a_merged_line(self):
        split = [{"t_us": us(40.0), "kind": "console", "text": "\nLOG_INFO: "},
                 {"t_us": us(40.001), "kind": "console", "text": "\nLOG_INFO: ID: 12345\rReposo\r"}]
        records = with_changes(add=split)
        self.assertCaught(records, "log line without its CR")
        self.assertCaught(records, "a log line split or merged")

    def test_a_module_reply_with_bare_line_feeds_is_one_log_line(self):
        # A flaky module's bytes go into the log as they came (found by the chaos runs).
        reply = [{"t_us": us(40.0), "kind": "console", "text": "\nLOG_INFO: LOG WiFly: Hemos recibido 21 chars con: NES"},
                 {"t_us": us(40.001), "kind": "console", "text": "\n5 MPT8"},
                 {"t_us": us(40.002), "kind": "console", "text": "\nCMD\r"}, {"t_us": us(40.003), "kind": "console", "text": "\n \r"}]
        self.assertHolds(with_changes(add=reply))
        self.assertCaught(with_changes(add=reply[:2]), "log line without its CR")
        self.assertCaught(with_changes(add=[line(40.0, "Reposo"), {"t_us": us(40.001), "kind": "console", "text": "x"}]),
                          "console text outside any log line")

    def test_sent_without_the_relay_accepting(self):
        self.assertCaught(with_changes(drop=[ALARM_MAIL]), "the relay accepted no \"ALARMA\" e-mail")

    def test_an_attempt_without_a_result_and_a_result_without_an_attempt(self):
        self.assertCaught(with_changes(drop=[ALARM_SENT], add=[line(200.0, "Reposo")]),
                          "the alarma e-mail attempt logged no result")
        self.assertCaught(with_changes(add=[line(40.0, "E-mail de alarma no enviado")]), "without an attempt")

    def test_an_email_that_waited_says_how_its_first_attempt_ended(self):
        # The restore of 30 s waits behind a failed e-mail ("no enviado" at once); the relay is
        # back at 100 s, and the restore's own first attempt says how it ended, without a
        # retry number, once.
        sent = [email(33.1, "ALARMA RESTABLECIDA"), line(33.13, "E-mail de restableciemiento de alarma enviado")]
        waiting = [line(32.6, "E-mail de restableciemiento de alarma no enviado")]
        delivered = [email(119.95, "ALARMA RESTABLECIDA"), line(120.0, "E-mail de restableciemiento de alarma enviado")]
        refused = [line(120.0, "E-mail de restableciemiento de alarma rechazado")]
        twice = delivered + [email(129.95, "ALARMA RESTABLECIDA"),
                             line(130.0, "E-mail de restableciemiento de alarma enviado")]
        unsent = [line(120.0, "E-mail de restableciemiento de alarma enviado"), line(120.01, "Reposo")]
        cases = [
            ("delivered by its first attempt", delivered, None),
            ("refused for good by it", refused, None),
            ("a second plain result", twice, "a second result"),
            ("sent, the relay says not", unsent, "the relay accepted no \"ALARMA RESTABLECIDA\" e-mail"),
        ]
        for name, add, says in cases:
            with self.subTest(name):
                records = with_changes(drop=sent, add=waiting + add)
                found = violations(records, PROBE, 100.0)
                if says is None:
                    self.assertEqual(found, [])
                else:
                    self.assertTrue(any(says in what for _, what in found), f"{says!r} not in {found}")

    def test_a_retry_sent_without_the_relay_accepting(self):
        # The alarm e-mail of 15 s fails (the relay is down) and waits in the outbox.
        waits = with_changes(drop=[ALARM_MAIL, ALARM_SENT], add=[CONNECT_FAILED, line(16.68, "E-mail de alarma no enviado")])
        cases = [
            ("a retry the relay accepted", [email(39.95, "ALARMA"), line(40.0, "E-mail de alarma enviado en el reintento 1")],
             None),
            ("its first attempt after waiting", [email(39.95, "ALARMA"), line(40.0, "E-mail de alarma enviado")], None),
            ("a retry long after the relay accepted",
             [email(70.0, "ALARMA"), line(140.0, "E-mail de alarma enviado en el reintento 1"), line(140.01, "Reposo")],
             "the relay accepted no \"ALARMA\" e-mail"),
            ("refused for good at a retry", [line(40.0, "E-mail de alarma rechazado en el reintento 2")], None),
            ("refused for good at its first attempt after waiting", [line(40.0, "E-mail de alarma rechazado")], None),
        ]
        for name, add, says in cases:
            with self.subTest(name):
                found = violations(sorted(waits + add, key=lambda r: r["t_us"]), retries=True)
                self.assertEqual(found, []) if says is None else self.assertTrue(any(says in w for _, w in found), found)
        # The e-mail that went out at once has had its result: a retry of it is no retry, and
        # the relay's one acceptance is claimed by its first "enviado".
        found = violations(with_changes(add=[line(40.0, "E-mail de alarma enviado en el reintento 1")]), retries=True)
        self.assertIn((40.0, "\"E-mail de alarma enviado en el reintento 1\" but the relay accepted no \"ALARMA\" e-mail"),
                      found)
        self.assertIn((40.0, "\"E-mail de alarma enviado en el reintento 1\" without an attempt, or a second result"), found)
        self.assertCaught(with_changes(add=[line(40.0, "E-mail de alarma rechazado")]), "without an attempt")

    def test_emails_that_wait_in_the_outbox_log_their_results_in_the_order_made(self):
        # The alarm e-mail of 15 s fails and waits; motion at 70 s makes a second one, which
        # says "no enviado" behind it; the relay is back at 100 s and both go out in order.
        first_waits = [CONNECT_FAILED, line(16.68, "E-mail de alarma no enviado")]
        second = [pin(70.0, "P0.2", 0), *raised(70.004, "Detección Volumétrico"), pin(72.0, "P0.2", 1)]
        first_sent = [email(119.95, "ALARMA"), line(120.0, "E-mail de alarma enviado en el reintento 2")]
        second_sent = [email(121.95, "ALARMA"), line(122.0, "E-mail de alarma enviado")]
        second_unreported = [r for r in second if r.get("text") != "\nLOG_INFO: E-mail de alarma no enviado\r"]
        dropped = line(80.0, "E-mail de alarma descartado: bandeja de salida llena")
        cases = [
            ("both delivered in order", first_waits + second + first_sent + second_sent, None),
            ("a first result twice", first_waits + second + [line(72.0, "E-mail de alarma no enviado")] + first_sent
             + second_sent, "without an attempt, or a second result"),
            ("the second one never logs a result", first_waits + second_unreported + [line(300.0, "Reposo")],
             "the alarma e-mail attempt logged no result"),
            ("the second one dropped from a full outbox", first_waits + second + [dropped] + first_sent, None),
            ("the one behind the e-mail under way dropped", first_waits + second_unreported + [dropped] + first_sent, None),
            ("the waiting one dropped, the new one then held",
             first_waits + second_unreported + [dropped, line(85.0, "E-mail de alarma no enviado")] + second_sent, None),
        ]
        for name, add, says in cases:
            with self.subTest(name):
                records = with_changes(drop=[ALARM_MAIL, ALARM_SENT], add=add)
                found = violations(records, relay_back=100.0, retries=True)
                self.assertEqual(found, []) if says is None else self.assertTrue(any(says in w for _, w in found), found)

    def test_a_detection_while_armed(self):
        # After the probe card the panel is armed again, its alarm off; motion at 70 s.
        motion = [pin(70.0, "P0.2", 0), pin(72.0, "P0.2", 1)]
        late = raised(70.004, "Detección Volumétrico")
        cases = [
            ("raised within 20 ms", raised(70.004, "Detección Volumétrico"), None),
            ("its outputs late", [r for r in late if r["kind"] != "pin"] + outputs(70.03, 1),
             "both alarm outputs high only after 0.030 s"),
            ("one output late", [r for r in late if r.get("pin") != "P0.8"] + [pin(70.5, "P0.8", 1)],
             "both alarm outputs high only after 0.500 s"),
            ("nothing raised", [], "both alarm outputs high never"),
            # A backlog of e-mails held the panel: the siren came 640 s late.
            ("raised after minutes", raised(710.0, "Detección Volumétrico"), "only after 640.000 s"),
            # The disarm at 80 s forgot what was latched: no alarm at all, and none after it.
            ("forgotten by the next disarm", press(80.0) + [line(90.0, "Reposo")], "both alarm outputs high never"),
        ]
        self.assertEachCase(cases, motion)

    def test_a_detection_while_an_email_is_under_way_is_judged_all_the_same(self):
        # The probe's arm e-mail runs from 61.3 s; a relay that keeps the panel waiting 30 s
        # for its reply (from 70 s) blinds nothing either.
        for name, at, extra in [("inside the arm e-mail", 61.5, []),
                                ("while the relay stays silent", 90.0,
                                 [uart3(70.0, "$$$set ip proto 2\r\n"), uart3(70.5, "DATA\r\n"), uart3(100.5, "close\r\n")])]:
            with self.subTest(name):
                self.assertCaught(with_changes(add=[pin(at, "P0.2", 0), pin(at + 0.5, "P0.2", 1), *extra]),
                                  "P0.2 detected while armed with the alarm off")

    def test_detections_that_are_not_judged(self):
        cases = [
            ("while disarmed", [pin(45.0, "P0.2", 0), pin(45.5, "P0.2", 1)]),
            ("with the alarm on", [pin(20.0, "P0.2", 0), pin(20.5, "P0.2", 1)]),
            ("while the panel may still be acting on the arming card", [pin(60.1, "P0.2", 0), pin(60.2, "P0.2", 1)]),
            ("as the button disarms", [pin(70.0, "P0.2", 0), pin(70.5, "P0.2", 1), *press(70.01)]),
            ("before the tasks run", [pin(10.5, "P0.2", 0), pin(10.6, "P0.2", 1)]),
        ]
        for name, add in cases:
            with self.subTest(name):
                self.assertHolds(with_changes(add=add))

    def test_a_disarm_switches_the_outputs_off(self):
        # The panel armed again at 60 s; motion raises the alarm at 70 s (its e-mail fails);
        # the button disarms at 80 s with a bouncing press.
        alarm = [pin(70.0, "P0.2", 0), *raised(70.004, "Detección Volumétrico"), pin(72.0, "P0.2", 1),
                 *press(80.0, bounce=2)]
        cases = [
            ("off within 100 ms", restored(80.03), None),
            ("off late", restored(80.2), "the alarm outputs still on 100 ms later"),
            # A backlog of e-mails held the panel: the siren sounded on for minutes.
            ("left on", restored(278.0), "the alarm outputs still on 100 ms later"),
            ("on again while disarmed", restored(80.03) + raised(85.0, "Detección Volumétrico"),
             "P0.7 came on while the panel was disarmed"),
            # The press at 82 s arms again: a detection after it raises the alarm.
            ("armed again by the next press",
             restored(80.03) + press(82.0) + [pin(85.0, "P0.1", 0), *raised(85.001, "Detección Magnético")], None),
        ]
        self.assertEachCase(cases, alarm)

    def test_the_presses_the_panel_takes(self):
        # The alarm from 70 s, the button disarms at 80 s (released at 80.1 s); motion at 90 s
        # is judged only if one more press armed the panel again.
        alarm = [pin(70.0, "P0.2", 0), *raised(70.004, "Detección Volumétrico"), pin(72.0, "P0.2", 1),
                 *press(80.0), *restored(80.03), pin(90.0, "P0.2", 0), pin(90.5, "P0.2", 1)]
        chatter = [pin(80.1 + 0.001 * i + 0.0005 * k, "P2.12", k) for i in range(3) for k in (0, 1)]
        cases = [
            ("a release that chatters", chatter, False),
            ("a press 30 ms after the release", press(80.13), False),
            ("a press 60 ms after the release", press(80.16), True),
        ]
        for name, add, armed_again in cases:
            with self.subTest(name):
                records = with_changes(add=alarm + add)
                if armed_again:
                    self.assertCaught(records, "P0.2 detected while armed")
                else:
                    self.assertHolds(records)

    def test_a_latched_intrusion_is_raised_before_the_disarm_restores_it(self):
        # Motion at 70 s, the button disarms 5 ms later: the alarm comes on for a moment,
        # then the restore.
        self.assertHolds(with_changes(add=[pin(70.0, "P0.2", 0), *press(70.005),
                                           *raised(70.006, "Detección Volumétrico"), *restored(70.0062),
                                           pin(71.0, "P0.2", 1)]))

    def test_an_accepted_card_is_read_within_100_ms(self):
        # The probe card re-arms at 60 s; one more at 45 s (while disarmed) arms and a third
        # disarms again, so the states around them stay as in GOOD.
        pair = [*card(45.0), *card(47.0)]
        read = [line(45.06, "ACCEPTED ID"), line(45.062, "ID: 2400027"),
                line(47.06, "ACCEPTED ID"), line(47.062, "ID: 2400027"), pin(47.062, "P0.9", 1), pin(49.062, "P0.9", 0)]
        cases = [
            ("read", pair + read, None),
            ("never read", pair + read[2:], "was not read within 100 ms of its last bit (never)"),
            # A busy access task read it minutes later.
            ("read late", pair + read[2:] + [line(45.2, "ACCEPTED ID"), line(45.202, "ID: 2400027")],
             "was not read within 100 ms of its last bit (after 0.150 s)"),
            ("its strike late", pair + read[:4] + [pin(47.3, "P0.9", 1), pin(49.3, "P0.9", 0)],
             "the door strike on only after 0.250 s"),
            ("no strike", pair + read[:4], "the door strike on never"),
        ]
        self.assertEachCase(cases)

    def test_a_card_while_the_panel_sends_its_emails_is_read_all_the_same(self):
        # Inside the restore e-mail, and while the disarm e-mail waits behind it.
        for at in (33.0, 34.0):
            with self.subTest(at=at):
                self.assertCaught(with_changes(add=card(at)), "an accepted card was not read within 100 ms")

    def test_only_whole_accepted_frames_are_cards(self):
        cases = [
            ("an unknown card", card(45.0, UNKNOWN)),
            ("a frame that lost its last pulse", card(45.0)[:-2]),
            ("an accepted card's bits split by a frame gap", card(45.0)[:20] + card(45.5)[20:]),
        ]
        for name, add in cases:
            with self.subTest(name):
                self.assertHolds(with_changes(add=add))
        stray = [pin(44.0, "P2.11", 0), pin(44.00005, "P2.11", 1)]
        self.assertCaught(with_changes(add=stray + card(45.0)), "not read within 100 ms")

    def test_every_email_made_is_delivered_once_the_relay_is_back_and_none_twice(self):
        # The door's alarm at 15 s finds the relay down; its retries fail until the relay is
        # back at 100 s; the retry at 120 s delivers it.
        failed = [email(16.65, "ALARMA")]
        down = [line(16.6, "LOG WiFly: Hemos recibido 14 chars con: Connect FAILED"),
                line(16.68, "E-mail de alarma no enviado")]
        kept = with_changes(drop=failed + [ALARM_SENT], add=down)
        retried = [line(119.9, "LOG WiFly: Hemos recibido 30 chars con: 250 2.0.0 Ok: queued as 1"),
                   email(119.95, "ALARMA"), line(120.0, "E-mail de alarma enviado en el reintento 3")]
        cases = [
            ("delivered by a retry", sorted(kept + retried, key=lambda r: r["t_us"]), 100.0, None),
            ("never delivered", kept, 100.0, "never delivered"),
            ("tried once: its loss is the settings'", kept, None, None),
            ("a second delivery", with_changes(add=[email(40.0, "ALARMA")]), 100.0, "a second delivery"),
            ("refused for good at its first attempt",
             with_changes(drop=failed + [ALARM_SENT],
                          add=[line(16.6, "LOG WiFly: Hemos recibido 40 chars con: 550 5.1.1 <owner@example.net>: "
                                          "Recipient address rejected"),
                               line(16.68, "E-mail de alarma no enviado")]), 100.0, None),
            ("refused for good at a retry",
             kept + [line(120.0, "E-mail de alarma rechazado en el reintento 3")], 100.0, None),
            ("dropped from a full outbox",
             kept + [line(120.0, "E-mail de alarma descartado: bandeja de salida llena")], 100.0, None),
        ]
        for name, records, relay_back, says in cases:
            with self.subTest(name):
                found = violations(sorted(records, key=lambda r: r["t_us"]), relay_back=relay_back)
                if says is None:
                    self.assertEqual(found, [])
                else:
                    self.assertTrue(any(says in what for _, what in found), f"{says!r} not in {found}")

    def test_a_panel_that_stops_answering(self):
        self.assertCaught(with_changes(drop=PROBE_READ), "it hangs")


class Latencies(unittest.TestCase):
    def test_the_worst_of_each_kind_is_measured_from_the_inputs(self):
        # GOOD: the door (15 s) to both outputs 5 ms; the card's last bit (30.05 s) to its
        # line 10 ms and to the strike 12 ms, to the outputs off 20 ms; the probe's line 10 ms.
        measured = invariants.check(GOOD, ACCEPTED, PROBE).latencies
        self.assertEqual({name: [round(v, 6) for v in values] for name, values in measured.items()},
                         {"detection to outputs": [0.005], "disarm to outputs off": [0.02],
                          "card to strike": [0.012], "card to its line": [0.01, 0.01]})

    def test_the_summary_gives_the_worst_and_those_that_never_came(self):
        summary = invariants.worst_latencies({"detection to outputs": [0.0051, None, 640.002],
                                              "card to strike": [0.002]})
        self.assertEqual(summary, "worst detection to outputs 640.0 s (of 3, 1 never), disarm to outputs off "
                                  "none measured (of 0), card to strike 2.00 ms (of 1), card to its line "
                                  "none measured (of 0)")


if __name__ == "__main__":
    unittest.main()
