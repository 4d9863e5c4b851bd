#!/usr/bin/env python3
"""The board view in a real browser: corvane-sim --serve driven through its page.

Starts `corvane-sim --serve 0` (with --engine image: on the board image), opens the page in
headless Chromium and, in virtual time, waits for the panel to arm, opens the door (both alarm
outputs lit, "Alarma Activada" on the console, the ALARMA e-mail listed), swipes the first
accepted card (disarmed, alarm outputs dark, the strike pulsed), sends a bad line (the parser's
message shown), downloads the recorded scenario and replays it on both engines (its
expectations all held), then ends the server with SIGINT (the page says the run ended, the trace
is written, and the page's console, shown at 10x most of the way, is the trace's line for line). A screenshot at the alarm is left in the work folder.

Waits poll the page with generous wall-clock bounds; nothing asserts the wall clock.
"""
import argparse
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'http'))
from console_screen import trace_console  # noqa: E402
from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

CHROMIUM = '/usr/bin/chromium'
CHROMEDRIVER = '/usr/bin/chromedriver'
SERVING = re.compile(r'^corvane-sim: serving the board at (http://127\.0\.0\.1:(\d+)/)$', re.M)
HELD = re.compile(r'(\d+) of (\d+) expectations held')
WAIT = 180.0  # wall seconds for any one wait: the emulated engine runs below 1x on a loaded machine


class Failure(Exception):
    pass


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0],
                                     epilog='exit status: 0 when every check holds, 1 when one fails')
    parser.add_argument('--sim', required=True, help='the corvane-sim program')
    parser.add_argument('--image', required=True, help='the board image (Corvane.elf) the replay also runs on')
    parser.add_argument('--engine', choices=('native', 'image'), default='native',
                        help='the engine the server runs (image: with --image)')
    parser.add_argument('--work', required=True, help='folder for the trace, the download and the screenshot')
    return parser.parse_args()


def wait_for(what, check, seconds=WAIT, page=None):
    """Polls check() until it returns a true value, and returns that value."""
    deadline = time.monotonic() + seconds
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure('waited in vain for ' + what + (': ' + page.summary() if page else ''))
        time.sleep(0.05)


class Server:
    def __init__(self, sim, image, work):
        self.stderr_path = os.path.join(work, 'server.stderr')
        self.trace = os.path.join(work, 'trace.jsonl')
        command = [sim, '--serve', '0', '--trace', self.trace]
        if image:
            command[1:1] = ['--image', image]
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                        stdout=open(os.path.join(work, 'server.stdout'), 'wb'),
                                        stderr=open(self.stderr_path, 'wb'))

    def stderr(self):
        with open(self.stderr_path, encoding='utf-8', errors='replace') as text:
            return text.read()

    def url(self):
        def serving():
            if self.process.poll() is not None:
                raise Failure('corvane-sim --serve ended (%d) before serving: %s' % (self.process.returncode, self.stderr()))
            found = SERVING.search(self.stderr())
            return found and found.group(1)
        return wait_for('the serving line on stderr', serving, 60)

    def interrupt(self):
        self.process.send_signal(signal.SIGINT)
        return self.process.wait(timeout=WAIT)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


class Page:
    """The page's own state, read from its DOM."""

    def __init__(self, work):
        self.downloads = os.path.join(work, 'downloads')
        os.makedirs(self.downloads)
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for argument in ('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
                         '--window-size=1280,900', '--lang=en'):
            options.add_argument(argument)
        options.add_experimental_option('prefs', {'download.default_directory': self.downloads,
                                                  'download.prompt_for_download': False})
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        self.driver.set_window_size(1280, 900)
        self.driver.execute_cdp_cmd('Browser.setDownloadBehavior',
                                    {'behavior': 'allow', 'downloadPath': self.downloads})

    def run(self, script, *arguments):
        return self.driver.execute_script(script, *arguments)

    def click(self, element_id):
        self.driver.find_element(By.ID, element_id).click()

    def text(self, element_id):
        return self.run('return document.getElementById(arguments[0]).textContent', element_id)

    def lit(self, part):
        return self.run('return document.querySelector(`[data-part="${arguments[0]}"]`).classList.contains("lit")', part)

    def lit_count(self, part):
        return int(self.run('return document.querySelector(`[data-part="${arguments[0]}"]`).dataset.litCount || 0', part))

    def console_lines(self):
        return self.run('return [...document.querySelectorAll("#console .console-line")].map('
                        'l => [l.querySelector(".stamp").textContent, l.querySelector(".text").textContent])')

    def console_has(self, text):
        return any(line == text for _, line in self.console_lines())

    def email(self, subject):
        """The shown e-mail of this subject: its body and its header rows."""
        return self.run('const card = [...document.querySelectorAll("#emails .email")].find('
                        '  c => c.querySelector(".subject").textContent === arguments[0]);'
                        'return card && {body: card.querySelector(".body").textContent,'
                        '  headers: [...card.querySelectorAll(".headers tr")].map('
                        '    r => [...r.children].map(c => c.textContent))}', subject)

    def subjects(self):
        return self.run('return [...document.querySelectorAll("#emails .email .subject")].map(s => s.textContent)')

    def recorded(self):
        return self.run('return [...document.querySelectorAll("#recorded li")].map(l => l.textContent)')

    def summary(self):
        try:
            lines = [stamp + text for stamp, text in self.console_lines()[-6:]]
            parts = {part: self.lit(part) for part in ('armed', 'disarmed', 'alarm1', 'alarm2', 'strike')}
            return 'time %s, link %s, lit %s, e-mails %s, console ends:\n  %s' % (
                self.text('time'), self.text('link'), parts, self.subjects(), '\n  '.join(lines))
        except WebDriverException as failure:
            return 'the page cannot be read: %s' % failure.msg

    def quit(self):
        self.driver.quit()


def check(condition, what):
    if not condition:
        raise Failure(what)


def png_size(path):
    with open(path, 'rb') as image:
        head = image.read(24)
    check(head[:8] == b'\x89PNG\r\n\x1a\n', path + ' is not a PNG')
    return struct.unpack('>II', head[16:24])


def replay(sim, image, scenario):
    """Plays the downloaded scenario: exit 0 and all its expectations held, at least one."""
    command = [sim] + (['--image', image] if image else []) + [scenario]
    done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT)
    stderr = done.stderr.decode('utf-8', 'replace')
    check(done.returncode == 0, '%s exited %d:\n%s' % (' '.join(command), done.returncode, stderr))
    held = HELD.search(stderr)
    check(held and held.group(1) == held.group(2) and int(held.group(1)) > 0,
          '%s: no "N of N expectations held" with N > 0 in:\n%s' % (' '.join(command), stderr))
    return held.group(0)


def play(args, server, page):
    page.driver.get(server.url())
    wait_for('the page to be live', lambda: page.text('link') == 'live', page=page)

    # The panel arms at power-up; its tasks start after the module's start and the network join.
    page.click('speed-10x')
    wait_for('the panel armed and idle',
             lambda: page.console_has('LOG_INFO: Reposo') and page.lit('armed') and not page.lit('disarmed'),
             page=page)
    check(not page.lit('alarm1') and not page.lit('alarm2'), 'alarm outputs lit while armed and idle')

    page.click('door-open')
    wait_for('both alarm outputs lit', lambda: page.lit('alarm1') and page.lit('alarm2'), page=page)
    wait_for('"Alarma Activada" on the console', lambda: page.console_has('LOG_INFO: Alarma Activada'), page=page)
    stamp = next(stamp for stamp, text in page.console_lines() if text == 'LOG_INFO: Alarma Activada')
    check(re.fullmatch(r'\[[ \d]{5}\.\d{6}\] ', stamp), 'console stamp %r is not --timestamps\' form' % stamp)
    wait_for('the ALARMA e-mail', lambda: 'ALARMA' in page.subjects(), page=page)
    # The panel's Spanish texts reach the page as UTF-8.
    check(page.console_has('LOG_INFO: Detección Magnético'), 'no "Detección Magnético" on the console')
    alarm = page.email('ALARMA')
    check(alarm['body'] == 'Se ha producido una intrusión por contacto magnético',
          'the ALARMA e-mail shows the body %r' % alarm['body'])
    check(['Subject', 'ALARMA'] in alarm['headers'], 'no Subject row in %s' % alarm['headers'])
    check(any(line.endswith(' door open') for line in page.recorded()), 'door open not in the recording')
    shot = os.path.join(args.work, 'alarm.png')
    page.driver.save_screenshot(shot)
    width, height = png_size(shot)
    check(width >= 1200 and height >= 700, 'screenshot of %dx%d' % (width, height))

    cards = Select(page.driver.find_element(By.ID, 'card-select'))
    cards.select_by_index(0)
    first_card = cards.first_selected_option.get_attribute('value')
    check(re.fullmatch(r'0x[0-9A-Fa-f]+', first_card), 'first card choice %r is not an accepted frame' % first_card)
    strikes = page.lit_count('strike')
    page.click('card-swipe')
    wait_for('the panel disarmed by the card',
             lambda: page.lit('disarmed') and not page.lit('armed')
             and not page.lit('alarm1') and not page.lit('alarm2'), page=page)
    wait_for('the strike pulse', lambda: page.lit_count('strike') > strikes, page=page)
    check(any(line.endswith(' card ' + first_card) for line in page.recorded()),
          'card %s not in the recording: %s' % (first_card, page.recorded()))

    line = page.driver.find_element(By.ID, 'line-input')
    line.clear()
    line.send_keys('door ajar')
    page.click('line-send')
    error = wait_for('the parser\'s message for "door ajar"', lambda: page.text('input-error'), page=page)
    check('ajar' in error, 'the message does not name the bad word: %r' % error)

    # Paused, the board costs nothing while the replays run, and the recording ends here.
    page.click('pause')
    wait_for('the run paused', lambda: page.text('speed').endswith('(paused)'), page=page)
    page.click('download')
    scenario = os.path.join(page.downloads, 'corvane-recorded.scn')
    wait_for('the downloaded scenario', lambda: os.path.exists(scenario)
             and not any(name.endswith('.crdownload') for name in os.listdir(page.downloads)), 60)
    with open(scenario, encoding='utf-8') as text:
        recorded = text.read()
    check(re.search(r'^\S+ door open$', recorded, re.M), 'door open not in the download:\n' + recorded)
    print('native replay:', replay(args.sim, None, scenario))
    print('image replay:', replay(args.sim, args.image, scenario))

    latencies = page.run('return window.corvaneLatencies')
    print('click to painted pad change, ms:', ', '.join('%.1f' % ms for ms in latencies))

    status = server.interrupt()
    check(status == 0, 'corvane-sim --serve exited %d on SIGINT:\n%s' % (status, server.stderr()))
    wait_for('the page to note the end', lambda: page.text('link') == 'ended'
             and page.run('return !document.getElementById("ended").hidden'), 30, page)
    with open(server.trace, encoding='utf-8') as text:
        records = [json.loads(record) for record in text if record.strip()]
    check(any(r['kind'] == 'pin' and r['pin'] == 'P0.1' and r['level'] == 0 for r in records),
          'the trace holds no door opening')
    check(any(r['kind'] == 'email' and r['subject'] == 'ALARMA' for r in records), 'the trace holds no ALARMA e-mail')
    # The page kept up with the board at 10x: its console is the trace's, line for line.
    lines, open_line = trace_console(server.trace)
    expected = lines + ([open_line] if open_line else [])
    shown = [text for _, text in page.console_lines() if text]
    check(shown == expected, 'the page\'s console (%d lines) is not the trace\'s (%d lines); first difference at %d'
          % (len(shown), len(expected), next((i for i, (a, b) in enumerate(zip(shown, expected)) if a != b),
                                            min(len(shown), len(expected)))))


def main():
    args = parse_arguments()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    server = Server(args.sim, args.image if args.engine == 'image' else None, args.work)
    page = None
    try:
        page = Page(args.work)
        play(args, server, page)
    except Failure as failure:
        print('browser test: FAILED:', failure, file=sys.stderr)
        return 1
    finally:
        if page:
            page.quit()
        server.stop()
    print('browser test: passed (%s engine)' % args.engine)
    return 0


if __name__ == '__main__':
    sys.exit(main())
