#!/usr/bin/env python3
"""One short run against the chaos relay (tests/fixtures/chaos_relay.py) playing every reply
of the panel's first connection one chosen way (--way), natively or on the board image
(--image): an alarm and its restore. Each e-mail must go out at its first attempt, the
alarm's on that connection, and be delivered exactly once; the chaos runs' invariants hold
(chaos_invariants.py). Prints each violation and exits with 1.

usage: relay_way.py --sim PATH --settings FILE --way WAY --work DIR [--image Corvane.elf]"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import chaos  # noqa: E402
import chaos_invariants as invariants  # noqa: E402

# The alarm's e-mail meets the misbehaving session; the restore's, the calm one after it.
SCENARIO = """# one relay way: an alarm, then its restore
12s door open
13s door close
30s button
60s end
"""
SUBJECTS = ("ALARMA", "ALARMA RESTABLECIDA")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--settings", required=True)
    parser.add_argument("--way", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--image")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    settings = chaos.read_settings(args.settings)
    name = f"relay-way-{args.way}" + ("-image" if args.image else "")
    # One chaotic connection, the alarm's.
    failed, run = chaos.play(args, settings, SCENARIO, name, args.work,
                             ["--seed", "1", "--chaotic-sessions", "1", "--way", args.way])
    if failed:
        print("\n".join(failed))
        return 1
    records, stderr, console, sessions = run
    found = invariants.check(records, stderr, chaos.secrets_of(settings), None, sessions, console)
    for subject in SUBJECTS:
        acked = sum(1 for s in sessions if s.get("acked") and s.get("subject") == subject)
        if acked != 1:
            found.append((0.0, f"the relay took \"{subject}\" {acked} time(s), not once"))
    first = sessions[0] if sessions else {}
    if first.get("events", [None])[0] != f"reply 0: {args.way}":
        found.append((0.0, f"the alarm's connection was not played {args.way}: {first}"))
    elif not first.get("acked") or first.get("subject") != SUBJECTS[0]:
        found.append((0.0, f"the alarm did not go out on the connection played {args.way}: {first}"))
    for t, m in invariants.Chaos(records).results:
        if m.group(2) != "enviado" or m.group(3):
            found.append((t, f"\"{m.group(0)}\": every e-mail goes out at its first attempt"))
    if found:
        print("\n".join(invariants.soak.violation_report(f"chaos: {name}", sorted(found))))
        return 1
    print(f"chaos: {name}: both e-mails delivered once, every invariant held")
    return 0


if __name__ == "__main__":
    sys.exit(main())
