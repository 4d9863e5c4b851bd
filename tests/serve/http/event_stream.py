"""One tab's view of the served board: the Server-Sent Events of GET /api/events, read on their
own thread so that no event is lost while a test sends requests, kept in arrival order.

Every wait is bounded in wall time (a board that stops sending fails the test instead of hanging
it); what a test asserts is the events' content and their virtual time.
"""

import http.client
import json
import socket
import threading
import time

# Wall time a wait gives the board before it counts as stuck: generous, for a sanitized simulator
# on a loaded machine; only a fault ever uses it up.
WAIT_S = 90.0


class StreamEnded(AssertionError):
    pass


class EventStream:
    def __init__(self, port, path="/api/events"):
        self.events = []  # (name, data as parsed JSON), in arrival order
        self.raw = bytearray()  # every byte of the event stream's body, as sent
        self.closed = False
        self._cond = threading.Condition()
        self._conn = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT_S)
        self._conn.request("GET", path, headers={"Accept": "text/event-stream"})
        self._sock = self._conn.sock
        self._response = self._conn.getresponse()
        self.status = self._response.status
        self.content_type = self._response.getheader("Content-Type", "")
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        name, data = "message", []
        try:
            while True:
                line = self._response.readline()
                if not line:
                    break
                with self._cond:
                    self.raw += line
                text = line.decode("utf-8", "surrogateescape").rstrip("\r\n")
                if text == "":
                    if data:
                        self._add(name, "\n".join(data))
                    name, data = "message", []
                elif text.startswith(":"):
                    continue
                else:
                    field, _, value = text.partition(":")
                    value = value[1:] if value.startswith(" ") else value
                    if field == "event":
                        name = value
                    elif field == "data":
                        data.append(value)
        except (OSError, http.client.HTTPException, ValueError, AttributeError):
            pass  # the connection closed (http.client meets a closed one as AttributeError)
        with self._cond:
            self.closed = True
            self._cond.notify_all()

    def _add(self, name, text):
        try:
            data = json.loads(text)
        except ValueError:
            data = {"unparsed": text}
        with self._cond:
            self.events.append((name, data))
            self._cond.notify_all()

    def close(self):
        """Closes this tab's connection, as a browser does when its tab goes."""
        try:
            self._sock.shutdown(socket.SHUT_RDWR)  # wakes the reader blocked in recv
        except OSError:
            pass
        self._conn.close()
        self._thread.join(WAIT_S)

    def mark(self):
        """The index of the next event to arrive: a wait from here sees only what follows."""
        with self._cond:
            return len(self.events)

    def wait_for(self, want, since=0, what="the event", wall_s=WAIT_S):
        """The first event from index `since` on for which want(name, data) holds, with its index."""
        deadline = time.monotonic() + wall_s
        i = since
        with self._cond:
            while True:
                while i < len(self.events):
                    if want(*self.events[i]):
                        return i, self.events[i][1]
                    i += 1
                if self.closed:
                    raise StreamEnded(f"the event stream ended before {what}; last events: {self.events[-5:]}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {what} within {wall_s:.0f} s of wall time; "
                                         f"last events: {self.events[-5:]}")
                self._cond.wait(left)

    def wait_until_virtual(self, t_us, since=0, wall_s=WAIT_S):
        """Waits for a state event at or past virtual time t_us; returns its data."""
        return self.wait_for(lambda name, data: name == "state" and data["t_us"] >= t_us, since,
                             f"state at {t_us / 1e6:.3f} s of virtual time", wall_s)[1]

    def wait_end(self, wall_s=WAIT_S):
        """Waits for the stream to close; returns the `end` event's data (None if none came)."""
        deadline = time.monotonic() + wall_s
        with self._cond:
            while not self.closed:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"the event stream stayed open {wall_s:.0f} s after the run's end")
                self._cond.wait(left)
            ends = [data for name, data in self.events if name == "end"]
        return ends[-1] if ends else None

    def named(self, name, since=0, until=None):
        with self._cond:
            return [data for n, data in self.events[since:until] if n == name]

    def records(self, kind=None, since=0, until=None):
        return [r for r in self.named("record", since, until) if kind is None or r.get("kind") == kind]

    def latest_state(self):
        with self._cond:
            states = [data for name, data in self.events if name == "state"]
        return states[-1] if states else None
