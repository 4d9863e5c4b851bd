"""The chaos runs' invariants on traces made by hand: a run that keeps them, and a fault of
each kind that they must catch."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chaos_invariants  # noqa: E402

SECRETS = {"login's password in base64": "ZXhhbXBsZTE=", "login's password": "example1"}


def us(seconds):
    return round(seconds * 1e6)


def line(t, text):
    return {"t_us": us(t), "kind": "console", "text": f"\nLOG_INFO: {text}\r"}


def tx(t, text):
    return {"t_us": us(t), "kind": "uart3", "dir": "tx", "text": text}


def tcp(t, event):
    return {"t_us": us(t), "kind": "tcp", "event": event}


def email(t, subject):
    return {"t_us": us(t), "kind": "email", "from": "a", "to": "b", "subject": subject, "body": "x\r\n"}


def dialogue(start, sent, subject="ALARMA"):
    """An alarm's e-mail from `start`: the settings, the connection, the relay's verdict."""
    result = "E-mail de alarma enviado" if sent else "E-mail de alarma no enviado"
    records = [tx(start, "$$$set ip proto 2\r\n"), tx(start + 0.6, "open\r"), tcp(start + 0.7, "open"),
               tx(start + 1.2, ".\r\n")]
    if sent:
        records.append(email(start + 1.25, subject))
    return records + [tcp(start + 1.3, "closed"), line(start + 1.35, result)]


def alarm(t):
    return [line(t, "Alarma Activada"), line(t + 0.002, "Detección Magnético")]


# Chaos from 12 s to 100 s: the alarm at 20 s fails, the one at 120 s (after the calm) is
# delivered.
GOOD = [line(10.4, "Reposo"), *alarm(20.0), *dialogue(21.3, sent=False), line(50.0, "Alarma restablecida"),
        *dialogue(51.3, sent=False), *alarm(120.0), *dialogue(121.3, sent=True)]
CALM = 100.0


def sort(records):
    return sorted(records, key=lambda r: r["t_us"])


class ChaosInvariants(unittest.TestCase):
    def assertCaught(self, records, says, stderr="", calm_at=CALM, sessions=None, console=None):
        found = chaos_invariants.check(sort(records), stderr, SECRETS, calm_at, sessions, console)
        self.assertTrue(any(says in what for _, what in found), f"{says!r} not in {found}")

    def test_a_run_that_keeps_them(self):
        self.assertEqual(chaos_invariants.check(GOOD, "", SECRETS, CALM), [])

    def test_a_sanitizer_report(self):
        self.assertCaught(GOOD, "a sanitizer report", stderr="==1==ERROR: AddressSanitizer: heap-buffer-overflow")
        self.assertCaught(GOOD, "a sanitizer report", stderr="wifly_mail.cpp:80:5: runtime error: index 1000")

    def test_bounds(self):
        cases = [
            ("an e-mail past its bound", [tx(130.0 + 20.0 * i, "$$$set ip proto 2\r\n" if i == 0 else "x")
                                          for i in range(9)] + [line(300.0, "E-mail de alarma no enviado")],
             "to its result line"),
            ("a long wait inside an e-mail", [tx(60.0, "$$$set ip proto 2\r\n"), tx(95.0, "open\r"),
                                              line(96.0, "E-mail de alarma no enviado")], "waited 35.0 s"),
            ("an e-mail without a result", [tx(300.0, "$$$set ip proto 2\r\n")], "never logged its result"),
        ]
        for name, extra, says in cases:
            with self.subTest(name):
                self.assertCaught(GOOD + extra, says)

    def test_a_secret_on_the_console_or_in_the_trace(self):
        self.assertCaught(GOOD + [line(60.0, "LOG WiFly: Hemos recibido 12 chars con: ZXhhbXBsZTE=")],
                          "login's password in base64 in a console record")
        self.assertCaught(GOOD + [{"t_us": us(60.0), "kind": "uart3", "dir": "rx", "text": "example1\r\n"}],
                          "login's password in a uart3 record")
        # A trace file hides the secrets it knows: the console corvane-sim printed shows the
        # panel's own.
        self.assertCaught(GOOD, "login's password on the console",
                          console="LOG_INFO: LOG WiFly: Hemos recibido 14 chars con: 535 example1\r")

    def test_sent_only_on_the_relays_2xx_to_the_dot(self):
        forged = [r for r in GOOD if r["kind"] != "email"]
        self.assertCaught(forged, "did not answer that message's \".\" with a 2xx")
        wrong_subject = [r if r["kind"] != "email" else email(r["t_us"] / 1e6, "ALARMA RESTABLECIDA") for r in GOOD]
        self.assertCaught(wrong_subject, "did not answer that message's")

    def test_sent_against_a_real_relay_by_its_sessions(self):
        relay_run = [r for r in GOOD if r["kind"] != "email"]
        sessions = [{"chaotic": True, "acked": False, "subject": None},
                    {"chaotic": True, "acked": False, "subject": None},
                    {"chaotic": False, "acked": True, "subject": "ALARMA"}]
        self.assertEqual(chaos_invariants.check(relay_run, "", SECRETS, None, sessions), [])
        lost_ack = sessions[:2] + [{"chaotic": False, "acked": False, "subject": "ALARMA"}]
        self.assertCaught(relay_run, "did not answer that message's", calm_at=None, sessions=lost_ack)
        self.assertCaught(relay_run, "chaos never stopped", calm_at=None,
                          sessions=[dict(s, chaotic=True) for s in sessions])

    def test_not_sent_although_the_relay_acked_the_dot(self):
        """The relay's "250" to "." came whole, but the panel did not read it as the message's
        acceptance: it logs "no enviado" and sends the delivered message again."""
        relay_run = [r for r in GOOD if r["kind"] != "email"]
        calm = {"chaotic": False, "acked": True, "subject": "ALARMA"}
        for first in ("E-mail de alarma no enviado", "E-mail de alarma no enviado en el reintento 1",
                      "E-mail de alarma rechazado en el reintento 2"):
            with self.subTest(first):
                run = [line(r["t_us"] / 1e6, first) if r["kind"] == "console" and r["t_us"] == us(22.65) else r
                       for r in relay_run]
                acked = [{"chaotic": True, "acked": True, "subject": "ALARMA"},
                         {"chaotic": True, "acked": False, "subject": None}, calm]
                self.assertCaught(run, f"\"{first}\" although the relay answered", calm_at=None, sessions=acked)

    def test_an_email_without_a_connection_is_not_held_to_an_earlier_ones_ack(self):
        sent_then_unreachable = [line(10.4, "Reposo"), *alarm(20.0), *dialogue(21.3, sent=True),
                                 line(50.0, "Alarma restablecida"), tx(51.3, "$$$set ip proto 2\r\n"),
                                 tx(51.9, "open\r"), line(52.5, "E-mail de restableciemiento de alarma no enviado"),
                                 *alarm(120.0), *dialogue(121.3, sent=True)]
        relay_run = [r for r in sort(sent_then_unreachable) if r["kind"] != "email"]
        sessions = [{"chaotic": True, "acked": True, "subject": "ALARMA"},
                    {"chaotic": False, "acked": True, "subject": "ALARMA"}]
        self.assertEqual(chaos_invariants.check(relay_run, "", SECRETS, None, sessions), [])

    def test_the_first_email_after_the_calm_is_delivered(self):
        failed = [r for r in GOOD if r["t_us"] < us(121.0)] + dialogue(121.3, sent=False)
        self.assertCaught(failed, "the first e-mail after the chaos stopped was not delivered")
        self.assertCaught([r for r in GOOD if r["t_us"] < us(100.0)], "no e-mail began after the chaos stopped")


if __name__ == "__main__":
    unittest.main()
