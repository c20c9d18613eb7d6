"""Drives the Go relay peer (tests/peers/relay) from Python: its JSON events on
stdout, its line commands on stdin, and the length-prefixed frames that travel
on the multiplexed streams."""

import json
import os
import pathlib
import queue
import struct
import subprocess
import threading
import time

import pytest

KINDS = ["open", "data", "event", "close", "ping"]


def peer_path():
    build = os.environ.get("CORVIND_BUILD_DIR")
    if not build:
        return None
    p = pathlib.Path(build) / "tests" / "peers" / "relay" / "relay"
    return p if p.exists() else None


def started_peer(cls):
    """A running peer of class `cls` (RelayPeer or a subclass); skips the test
    when the peer is not built."""
    path = peer_path()
    if path is None:
        pytest.skip("the Go relay peer is not built (Go missing when the build was configured)")
    return cls(path)


def encode_frame(stream, kind, payload=b""):
    header = json.dumps({"stream": stream, "kind": kind}, separators=(",", ":")).encode()
    body = struct.pack("<I", len(header)) + header + payload
    return struct.pack(">I", len(body)) + body


class Frames:
    """Splits the bytes of one stream into frames."""

    def __init__(self):
        self.buf = b""

    def feed(self, data):
        self.buf += data
        out = []
        while len(self.buf) >= 4:
            n = struct.unpack(">I", self.buf[:4])[0]
            if len(self.buf) < 4 + n:
                break
            body, self.buf = self.buf[4:4 + n], self.buf[4 + n:]
            h = struct.unpack("<I", body[:4])[0]
            header = json.loads(body[4:4 + h])
            out.append((header["stream"], header["kind"], body[4 + h:]))
        return out


class RelayPeer:
    def __init__(self, path):
        self.proc = subprocess.Popen([str(path)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.events = queue.Queue()
        self.frames = {}   # stream -> list of (arrival, stream field, kind, payload)
        self.parsers = {}
        self.eofs = set()
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.port = self.expect("listening")["port"]

    def _read(self):
        for line in self.proc.stdout:
            ev = json.loads(line)
            with self.cv:
                if ev["event"] == "data":
                    s = ev["stream"]
                    parser = self.parsers.setdefault(s, Frames())
                    for f in parser.feed(bytes.fromhex(ev["hex"])):
                        self.frames.setdefault(s, []).append((time.monotonic(),) + f)
                    self.cv.notify_all()
                    continue
                if ev["event"] == "eof":
                    self.eofs.add(ev["stream"])
                self.cv.notify_all()
            self.events.put(ev)

    def expect(self, name, timeout=15, **match):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {name} event {match}")
            try:
                ev = self.events.get(timeout=left)
            except queue.Empty:
                continue
            if ev["event"] == name and all(ev.get(k) == v for k, v in match.items()):
                return ev

    def command(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def send(self, stream, data):
        # The peer reads lines of at most 64 KiB: send large data in pieces.
        for i in range(0, len(data), 16384) or [0]:
            self.command(f"send {stream} {data[i:i + 16384].hex()}")

    def send_frame(self, stream, kind, payload=b"", frame_stream=None):
        self.send(stream, encode_frame(stream if frame_stream is None else frame_stream, kind, payload))

    def open_stream(self):
        self.command("open")
        return self.expect("opened")["stream"]

    def wait_frames(self, stream, count, timeout=15):
        deadline = time.monotonic() + timeout
        with self.cv:
            while len(self.frames.get(stream, [])) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"stream {stream}: {self.frames.get(stream)}")
                self.cv.wait(left)
            return list(self.frames[stream])

    def wait_eof(self, stream, timeout=15):
        deadline = time.monotonic() + timeout
        with self.cv:
            while stream not in self.eofs:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no eof on stream {stream}")
                self.cv.wait(left)

    def wait_closed(self, stream, timeout=15):
        """Waits for the host's close frame or the end of the stream; the frames."""
        deadline = time.monotonic() + timeout
        with self.cv:
            while True:
                frames = self.frames.get(stream, [])
                if stream in self.eofs or (frames and frames[-1][2] == "close"):
                    return list(frames)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"stream {stream} still open: {frames}")
                self.cv.wait(left)

    def control_messages(self, stream=1):
        with self.cv:
            return [json.loads(p) for _, _, kind, p in self.frames.get(stream, [])]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
