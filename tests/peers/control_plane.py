#!/usr/bin/python3
"""A scripted control plane for tests: plain HTTP/1.1 on 127.0.0.1, port 0.

Every request path begins with a case name ("/<case>/api/byoi/enroll/token"); the
case's replies are served in order, the last one again for any further request.
Every request is recorded (method, target, version, headers in order, body) and
can be read back with GET /_requests/<case> (JSON), or one request as the bytes
it arrived as with GET /_raw/<case>/<index>. A second listener on another port
("other") records whatever reaches it under the case "_other", so a test can show
that a redirect was not followed.

A reply is a dict:
  status        HTTP status (default 200)
  body          text (UTF-8)          | body_hex: bytes in hex
  pad_to        pad the body with blanks up to this many bytes
  fill          {"byte": "x", "size": N}: a body of N copies of one byte
  headers       [[name, value], ...] extra reply headers
  location_other  a Location header pointing at the other listener with this path
  truncate_to   announce the full Content-Length but send only this many bytes, then close
  replace_with_file  before replying, move this directory aside and put a file in its
                place (makes the caller's later write there fail, even as root)

Use from Python (pytest) as a module:
    cp = ControlPlane({"ok": [{"status": 200, "body": "{}"}]}); cp.start(); ...; cp.stop()
or as a program, for tests in other languages:
    control_plane.py SCRIPT.json PORT_FILE
which writes "<port> <other_port>\\n" to PORT_FILE once both listen, and serves
until it is killed.
"""

import base64
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "control-plane"
    sys_version = ""

    def log_message(self, fmt, *args):  # keep test output quiet
        pass

    def _record(self, case, body):
        entry = {
            "method": self.command,
            "target": self.path,
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_b64": base64.b64encode(body).decode("ascii"),
        }
        plane = self.server.plane
        with plane.lock:
            plane.requests.setdefault(case, []).append(entry)

    def _read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _send(self, status, body, headers=(), truncate_to=None):
        self.send_response_only(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        if truncate_to is not None:
            self.send_header("Connection", "close")
        self.end_headers()
        if truncate_to is not None:
            self.wfile.write(body[:truncate_to])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(body)

    def _handle(self):
        body = self._read_body()
        plane = self.server.plane
        if self.server.is_other:
            self._record("_other", body)
            self._send(200, b"{}")
            return
        path = self.path
        if self.command == "GET" and path.startswith("/_requests/"):
            case = path[len("/_requests/"):]
            with plane.lock:
                data = json.dumps(plane.requests.get(case, [])).encode()
            self._send(200, data, [("Content-Type", "application/json")])
            return
        if self.command == "GET" and path.startswith("/_raw/"):
            case, index = path[len("/_raw/"):].rsplit("/", 1)
            with plane.lock:
                seen = plane.requests.get(case, [])
                entry = seen[int(index)] if int(index) < len(seen) else None
            if entry is None:
                self._send(404, b"")
                return
            head = "%s %s %s\r\n" % (entry["method"], entry["target"], entry["version"])
            head += "".join("%s: %s\r\n" % (k, v) for k, v in entry["headers"]) + "\r\n"
            self._send(200, head.encode("latin-1") + base64.b64decode(entry["body_b64"]))
            return
        if "://" in path:  # absolute form: we are being used as a proxy
            path = "/" + path.split("://", 1)[1].split("/", 1)[-1]
        case = path.lstrip("/").split("/", 1)[0]
        self._record(case, body)
        with plane.lock:
            replies = plane.script.get(case)
            if not replies:
                reply = {"status": 404, "body": "no such case"}
            else:
                index = plane.served.get(case, 0)
                reply = replies[min(index, len(replies) - 1)]
                plane.served[case] = index + 1
        if "replace_with_file" in reply:
            target = reply["replace_with_file"]
            os.rename(target, target + ".moved")
            with open(target, "w", encoding="ascii") as f:
                f.write("not a directory\n")
        self._send(*plane.render(reply))

    do_GET = _handle
    do_POST = _handle
    do_PUT = _handle


class _Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that stops reading (a capped body) resets the connection: expected.
        if not isinstance(sys.exc_info()[1], (ConnectionError, BrokenPipeError)):
            super().handle_error(request, client_address)


class ControlPlane:
    def __init__(self, script):
        self.script = {k: (v if isinstance(v, list) else [v]) for k, v in script.items()}
        self.requests = {}
        self.served = {}
        self.lock = threading.Lock()
        self._servers = []

    def render(self, reply):
        if "body_hex" in reply:
            body = bytes.fromhex(reply["body_hex"])
        elif "fill" in reply:
            body = reply["fill"]["byte"].encode() * reply["fill"]["size"]
        else:
            body = reply.get("body", "").encode()
        if "pad_to" in reply:
            body = body + b" " * (reply["pad_to"] - len(body))
        headers = [tuple(h) for h in reply.get("headers", [])]
        if "location_other" in reply:
            headers.append(("Location", "http://127.0.0.1:%d%s" % (self.other_port, reply["location_other"])))
        return reply.get("status", 200), body, headers, reply.get("truncate_to")

    def start(self):
        for is_other in (False, True):
            server = _Server(("127.0.0.1", 0), _Handler)
            server.plane = self
            server.is_other = is_other
            threading.Thread(target=server.serve_forever, daemon=True).start()
            self._servers.append(server)
        self.port = self._servers[0].server_address[1]
        self.other_port = self._servers[1].server_address[1]
        return self

    def url(self, case):
        return "http://127.0.0.1:%d/%s" % (self.port, case)

    def requests_of(self, case):
        with self.lock:
            return list(self.requests.get(case, []))

    def stop(self):
        for server in self._servers:
            server.shutdown()
            server.server_close()


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        script = json.load(f)
    plane = ControlPlane(script).start()
    tmp = sys.argv[2] + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write("%d %d\n" % (plane.port, plane.other_port))
    os.rename(tmp, sys.argv[2])
    threading.Event().wait()


if __name__ == "__main__":
    main()
