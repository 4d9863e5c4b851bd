#!/usr/bin/env python3
"""What the panel keeps in flash, on the whole firmware, on the engine given (native, or the
board image with --image):

- across a power cut: the e-mails waiting go out after power on, in order, each with one
  Message-ID on every attempt before and after the cut (scenarios/power-cut-outbox.scn);
- across two runs on one --flash file: the second start finds the first run's events, counts
  one restart more, and its log (printed from the file) holds both runs;
- a store of random bytes: the start-up says it starts afresh, and the panel works.

usage: persistence_test.py CORVANE_SIM SCENARIO_DIR WORK_DIR [--image FILE.elf] [CHECK ...]
CHECK: power-cut, two-runs, random-store (default: all)
"""
import json
import os
import random
import re
import subprocess
import sys

FLASH_BYTES = 512 * 1024
STORE_BEGIN = 0x40000  # sectors 22-29, as the linker script reserves them

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def run(program, image, args, scenario_text=None, scenario=None):
    command = [program] + (["--image", image] if image else []) + args + [scenario or "-"]
    return subprocess.run(command, input=scenario_text, capture_output=True, text=True, timeout=900)


def attempts(trace_path):
    """(time in µs, subject, Message-ID) of every message text the panel sent the relay, in order."""
    sent = []
    subject = None
    with open(trace_path, encoding="utf-8") as f:
        for line in f:
            record = json.loads(line)
            if record.get("kind") != "uart3" or record.get("dir") != "tx":
                continue
            text = record["text"]
            if text.startswith("Subject: "):
                subject = text[len("Subject: "):].strip()
            m = re.match(r"Message-ID: (<[^>]+>)", text)
            if m:
                sent.append((record["t_us"], subject, m.group(1)))
    return sent


def accepted(trace_path):
    with open(trace_path, encoding="utf-8") as f:
        return [r["subject"] for r in map(json.loads, f) if r.get("kind") == "email"]


def power_cut(program, image, scenarios, work):
    trace = os.path.join(work, "power-cut.jsonl")
    r = run(program, image, ["--trace", trace], scenario=os.path.join(scenarios, "power-cut-outbox.scn"))
    check(r.returncode == 0, f"power-cut-outbox.scn: exit {r.returncode}\n{r.stdout[-3000:]}{r.stderr}")
    if r.returncode != 0:
        return
    cut_us = 20_000_000
    sent = attempts(trace)
    alarm_ids_before = {mid for t, subject, mid in sent if subject == "ALARMA" and t < cut_us}
    alarm_ids_after = {mid for t, subject, mid in sent if subject == "ALARMA" and t >= cut_us}
    check(len(alarm_ids_before) == 1, f"the alarm's attempts before the cut: Message-IDs {alarm_ids_before}")
    check(alarm_ids_after == alarm_ids_before,
          f"the alarm after the cut has Message-ID {alarm_ids_after}, before {alarm_ids_before}")
    ids = {}
    for _, subject, mid in sent:
        ids.setdefault(mid, set()).add(subject)
    check(all(len(s) == 1 for s in ids.values()), f"a Message-ID on two different e-mails: {ids}")
    check(accepted(trace) == ["ALARMA", "INTRUSIÓN MODO DESARMADO", "ALARMA RESTABLECIDA"],
          f"accepted, in order: {accepted(trace)}")


TWO_RUNS = """\
12s door open
12s expect console "Alarma Activada" within 20ms
13s door close
14s card 2400027
20s end
"""


def two_runs(program, image, tools, work):
    flash = os.path.join(work, "two-runs.flash")
    if os.path.exists(flash):
        os.remove(flash)
    first = run(program, image, ["--flash", flash], TWO_RUNS)
    second = run(program, image, ["--flash", flash], "15s end\n")
    check(first.returncode == 0 and second.returncode == 0,
          f"two runs: exits {first.returncode}, {second.returncode}\n{first.stderr}{second.stderr}")
    check("Registro de eventos: 0 eventos" in first.stdout, f"first run's start:\n{first.stdout[:2000]}")
    m = re.search(r"Registro de eventos: (\d+) eventos", second.stdout)
    check(m is not None and int(m.group(1)) >= 6, f"second run's start:\n{second.stdout[:2000]}")
    log = subprocess.run([sys.executable, "-B", os.path.join(tools, "event_log.py"), flash],
                         capture_output=True, text=True)
    check(log.returncode == 0, f"event_log.py: {log.stderr}")
    lines = log.stdout.splitlines()
    restarts = [line for line in lines if "Reinicio: encendido" in line]
    check(len(restarts) == 2, f"two starts in the log:\n{log.stdout}")
    check(len(restarts) < 2 or "arranque 1 " in restarts[1] or re.search(r"\d{4}-\d\d-\d\d", restarts[1]),
          f"the second start is counted as the first restart:\n{log.stdout}")
    for text in ("Alarma activada: contacto magnético", "Desarmado con la tarjeta 2400027", "Alarma restablecida",
                 "E-mail de alarma enviado"):
        check(any(text in line for line in lines), f"the first run's '{text}' in the log:\n{log.stdout}")


def random_store(program, image, work):
    flash = os.path.join(work, "random.flash")
    if os.path.exists(flash):
        os.remove(flash)
    # A first run writes the image into the file; then every store sector gets random bytes.
    check(run(program, image, ["--flash", flash], "1s end\n").returncode == 0, "random store: first run")
    with open(flash, "r+b") as f:
        f.seek(STORE_BEGIN)
        f.write(random.Random(20).randbytes(FLASH_BYTES - STORE_BEGIN))
    r = run(program, image, ["--flash", flash], """\
0s expect console "Registro de eventos dañado: se empieza de nuevo" within 12s
12s door open
12s expect console "Alarma Activada" within 20ms
12s expect email subject "ALARMA" within 5s
18s end
""")
    check(r.returncode == 0, f"random store: exit {r.returncode}\n{r.stdout[-3000:]}{r.stderr}")


def main():
    program, scenarios, work = sys.argv[1:4]
    rest = sys.argv[4:]
    image = None
    if rest[:1] == ["--image"]:
        image, rest = rest[1], rest[2:]
    tools = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
    os.makedirs(work, exist_ok=True)
    checks = {
        "power-cut": lambda: power_cut(program, image, scenarios, work),
        "two-runs": lambda: two_runs(program, image, tools, work),
        "random-store": lambda: random_store(program, image, work),
    }
    for name in rest or list(checks):
        checks[name]()
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
