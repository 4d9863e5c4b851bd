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


# The door opens at 15 s while armed: alarm and e-mail; an accepted card at 30 s
# disarms (restore e-mail, disarm e-mail); the probe card at 60 s re-arms.
ALARM_A_ON, ALARM_B_ON = pin(15.005, "P0.7", 1), pin(15.005, "P0.8", 1)
ALARM_MAIL = email(16.65, "ALARMA")
ALARM_SENT = line(16.68, "E-mail de alarma enviado")
ALARM_A_OFF = pin(30.07, "P0.7", 0)
PROBE_READ = [line(60.06, "ACCEPTED ID"), line(60.062, "ID: 2400027"), pin(60.064, "P0.0", 1),
              *dialogue(61.3, 61.71)[:1], email(61.7, "INTRUSIÓN MODO ARMADO"), *dialogue(61.3, 61.71)[1:]]
GOOD = [
    pin(8.0, "P0.7", 0), pin(8.0, "P0.8", 0), pin(10.38, "P0.0", 1),
    line(10.38, "Reposo"),
    pin(15.0, "P0.1", 0),
    line(15.0001, "Alarma Activada"), line(15.002, "Detección Magnético"),
    ALARM_A_ON, ALARM_B_ON,
    *dialogue(16.3, 16.66)[:1], ALARM_MAIL, *dialogue(16.3, 16.66)[1:],
    ALARM_SENT,
    pin(17.0, "P0.1", 1),
    line(30.06, "ACCEPTED ID"), line(30.062, "ID: 2400027"),
    line(30.064, "Alarma restablecida"), pin(30.066, "P0.0", 0), ALARM_A_OFF, pin(30.07, "P0.8", 0),
    *dialogue(32.6, 33.11)[:1], email(33.1, "ALARMA RESTABLECIDA"), *dialogue(32.6, 33.11)[1:],
    line(33.13, "E-mail de restableciemiento de alarma enviado"),
    *dialogue(34.9, 35.21)[:1], email(35.2, "INTRUSIÓN MODO DESARMADO"), *dialogue(34.9, 35.21)[1:],
] + PROBE_READ
CARDS = [(30.0, 30.05), (60.0, 60.05)]
PROBE = 60.0


def with_changes(drop=(), add=()):
    records = [copy.deepcopy(r) for r in GOOD if r not in drop] + list(add)
    return sorted(records, key=lambda r: r["t_us"])


class Invariants(unittest.TestCase):
    def assertCaught(self, records, says, cards=CARDS, probe=PROBE):
        found = invariants.check(records, cards, probe)
        self.assertTrue(any(says in what for _, what in found), f"{says!r} not in {found}")

    def test_a_run_that_keeps_them(self):
        self.assertEqual(invariants.check(GOOD, CARDS, PROBE), [])

    def test_outputs_late_after_the_alarm_line(self):
        late = [pin(15.03, "P0.7", 1), pin(15.03, "P0.8", 1)]
        self.assertCaught(with_changes(drop=[ALARM_A_ON, ALARM_B_ON], add=late), "P0.7 not high 20 ms after")

    def test_an_output_edge_without_its_line(self):
        self.assertCaught(with_changes(add=[pin(40.0, "P0.8", 1)]), "P0.8 went high without \"Alarma Activada\"")

    def test_a_restore_that_leaves_the_outputs_on(self):
        self.assertCaught(with_changes(drop=[ALARM_A_OFF]), "P0.7 not low 20 ms after \"Alarma restablecida\"")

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
        self.assertEqual(invariants.check(with_changes(add=reply), CARDS, PROBE), [])
        self.assertCaught(with_changes(add=reply[:2]), "log line without its CR")
        self.assertCaught(with_changes(add=[line(40.0, "Reposo"), {"t_us": us(40.001), "kind": "console", "text": "x"}]),
                          "console text outside any log line")

    def test_sent_without_the_relay_accepting(self):
        self.assertCaught(with_changes(drop=[ALARM_MAIL]), "the relay accepted no \"ALARMA\" e-mail")

    def test_an_attempt_without_a_result_and_a_result_without_an_attempt(self):
        self.assertCaught(with_changes(drop=[ALARM_SENT], add=[line(200.0, "Reposo")]),
                          "the alarma e-mail attempt logged no result")
        self.assertCaught(with_changes(add=[line(40.0, "E-mail de alarma no enviado")]), "without an attempt")

    def test_a_retry_sent_without_the_relay_accepting(self):
        retried = [line(40.0, "E-mail de alarma enviado en el reintento 1")]
        self.assertEqual(invariants.check(with_changes(add=retried), CARDS, PROBE), [])  # the 16.65 s one
        late = [line(140.0, "E-mail de alarma enviado en el reintento 1"), line(140.01, "Reposo")]
        self.assertCaught(with_changes(add=late), "the relay accepted no \"ALARMA\" e-mail")
        self.assertEqual(invariants.check(with_changes(add=[line(40.0, "E-mail de alarma rechazado en el reintento 2")]),
                                          CARDS, PROBE), [])

    def test_a_detection_while_armed_that_raises_nothing(self):
        records = with_changes(add=[pin(70.0, "P0.2", 0), pin(72.0, "P0.2", 1)])
        self.assertCaught(records, "P0.2 detected while armed")

    def test_a_detection_inside_an_email_is_not_judged(self):
        records = with_changes(add=[pin(61.5, "P0.2", 0), pin(62.0, "P0.2", 1)])
        self.assertEqual(invariants.check(records, CARDS, PROBE), [])

    def test_an_accepted_card_not_read_while_the_panel_is_free(self):
        self.assertCaught(GOOD, "was not read", cards=CARDS + [(45.0, 45.05)])

    def test_a_card_while_the_access_task_sends_its_emails_is_not_judged(self):
        self.assertEqual(invariants.check(GOOD, CARDS + [(33.0, 33.05)], PROBE), [])

    def test_a_card_while_the_access_tasks_email_waits_in_the_outbox_is_not_judged(self):
        # Its disarm e-mail (34.9 s) waits behind the restore e-mail (to 33.11 s): the access
        # task is still busy between the two (found by the soak once the outbox landed).
        self.assertEqual(invariants.check(GOOD, CARDS + [(34.0, 34.05)], PROBE), [])

    def test_an_email_that_waits_long_for_a_silent_relay_is_still_under_way(self):
        silent = [uart3(70.0, "$$$set ip proto 2\r\n"), uart3(70.5, "DATA\r\n"), uart3(100.5, "close\r\n"),
                  pin(90.0, "P0.2", 0), pin(91.0, "P0.2", 1)]
        self.assertEqual(invariants.check(with_changes(add=silent), CARDS, PROBE), [])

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
                found = invariants.check(sorted(records, key=lambda r: r["t_us"]), CARDS, PROBE, relay_back)
                if says is None:
                    self.assertEqual(found, [])
                else:
                    self.assertTrue(any(says in what for _, what in found), f"{says!r} not in {found}")

    def test_a_panel_that_stops_answering(self):
        self.assertCaught(with_changes(drop=PROBE_READ), "it hangs")


if __name__ == "__main__":
    unittest.main()
