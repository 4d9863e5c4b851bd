"""A served board for the protocol tests: `corvane-sim --serve ...` as a subprocess on a free
port of 127.0.0.1, the port read from its stderr line, stopped with SIGINT as a user's Ctrl-C;
plain HTTP requests to it and raw bytes on a socket.
"""

import http.client
import json
import os
import re
import signal
import socket
import subprocess
import time

from event_stream import WAIT_S, EventStream

SERVING = re.compile(r"^corvane-sim: serving the board at http://([^/]+):(\d+)/$")


class ServedBoard:
    def __init__(self, sim, work, name, serve="0", args=()):
        """Starts `sim --serve SERVE ARGS...`; its stdout and stderr go to NAME.out and NAME.err in
        the work folder (the console of a long run fills a pipe nobody reads)."""
        os.makedirs(work, exist_ok=True)
        self.name = name
        self.out_path = os.path.join(work, name + ".out")
        self.err_path = os.path.join(work, name + ".err")
        self.command = [sim, "--serve", serve, *args]
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.process = subprocess.Popen(self.command, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        self.host = self.port = None
        self.returncode = None
        self.streams = []

    def __enter__(self):
        self.port = self.wait_serving()
        return self

    def __exit__(self, *exc):
        self.stop()

    def stderr(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stdout(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_serving(self):
        """The port of the serving line on stderr, once it is there."""
        deadline = time.monotonic() + WAIT_S
        while time.monotonic() < deadline:
            for line in self.stderr().splitlines():
                match = SERVING.match(line)
                if match:
                    self.host = match.group(1)
                    return int(match.group(2))
            if self.process.poll() is not None:
                raise AssertionError(f"{' '.join(self.command)} exited with {self.process.returncode} "
                                     f"before serving; stderr: {self.stderr()!r}")
            time.sleep(0.05)
        raise AssertionError(f"no serving line on stderr within {WAIT_S:.0f} s; stderr: {self.stderr()!r}")

    def wait_exit(self, wall_s=WAIT_S):
        try:
            self.returncode = self.process.wait(wall_s)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError(f"{' '.join(self.command)} still ran {wall_s:.0f} s after it should have ended")
        return self.returncode

    def stop(self):
        """Ctrl-C: SIGINT, and the exit status once the run has written what it writes at its end."""
        for stream in self.streams:
            if not stream.closed:
                stream.close()
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        return self.wait_exit()

    def interrupt(self):
        """SIGINT while the tabs stay open: they see the run's end."""
        self.process.send_signal(signal.SIGINT)
        return self.wait_exit()

    def open_stream(self):
        stream = EventStream(self.port)
        assert stream.status == 200, f"GET /api/events answered {stream.status}"
        assert stream.content_type.startswith("text/event-stream"), \
            f"GET /api/events has Content-Type {stream.content_type!r}"
        self.streams.append(stream)
        return stream

    def request(self, method, path, body=None, headers=None):
        """(status, headers, body bytes) of one request on its own connection."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT_S)
        try:
            if isinstance(body, str):
                body = body.encode("utf-8")
            all_headers = {"Content-Type": "text/plain"} if body is not None else {}
            all_headers.update(headers or {})
            conn.request(method, path, body=body, headers=all_headers)
            response = conn.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            conn.close()

    def post(self, path, body):
        """(status, parsed JSON answer or the raw text if it is not JSON)."""
        status, _, data = self.request("POST", path, body)
        try:
            return status, json.loads(data)
        except ValueError:
            return status, data.decode("utf-8", "replace")

    def input(self, line):
        status, answer = self.post("/api/input", line)
        assert status == 200, f"POST /api/input {line!r} answered {status} {answer!r}"
        return answer

    def control(self, word):
        status, answer = self.post("/api/control", word)
        assert status == 200, f"POST /api/control {word!r} answered {status} {answer!r}"
        return answer

    def raw_exchange(self, data):
        """Sends bytes as they are on a fresh connection; the first line of what comes back
        (b"" when the server closes without a word)."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=WAIT_S) as sock:
            try:
                sock.sendall(data)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the server may refuse before it has read everything
            answer = b""
            try:
                while b"\r\n" not in answer:
                    chunk = sock.recv(4096)
                    if not chunk:
                        break
                    answer += chunk
            except ConnectionResetError:
                pass
        return answer.split(b"\r\n", 1)[0]


def run_sim(sim, args, wall_s=WAIT_S * 3):
    """A plain run of corvane-sim: (exit status, stdout, stderr); the status is None for a run
    that had to be killed."""
    try:
        done = subprocess.run([sim, *args], stdin=subprocess.DEVNULL, capture_output=True, timeout=wall_s)
    except subprocess.TimeoutExpired as expired:
        return None, (expired.stdout or b"").decode("utf-8", "replace"), \
            (expired.stderr or b"").decode("utf-8", "replace") + f"\n(still running after {wall_s:.0f} s)"
    return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")
