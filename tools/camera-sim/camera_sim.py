"""Number-plate camera simulator: a real FTP server and the camera's HTTP interface.

One process serves both. Once listening it prints "FTP_PORT <n>" and "HTTP_PORT <n>".
See README.md next to this file for the control endpoints under /sim/.
"""
import argparse
import base64
import hmac
import json
import logging
import os
import signal
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from pyftpdlib.authorizers import AuthenticationFailed, DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler
from pyftpdlib.servers import FTPServer

BOM = b"\xef\xbb\xbf"
FIRST_LINE = "0000AAA,1"

# What GetVersion answers unless a test replaces the body.
VERSION = {
    "unit": {"name": "CameraSim", "major": 1, "minor": 4, "revision": 2},
    "rest": {"major": 2, "minor": 0, "revision": 7},
}


class State:
    """Everything the camera remembers; shared by the FTP and the HTTP threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.refuse_ftp_login = False
        self.refuse_next_uploads = 0  # that many uploads are answered 550, then normal
        self.http_status = 0  # 0: answer normally
        self.http_delay_ms = 0
        self.version_body = None  # raw text replacing the GetVersion answer
        self.reset_records()

    def reset_records(self):
        self.uploads = []  # file names in the order they arrived
        self.loads = []
        self.load_calls = 0
        self.version_calls = 0
        self.auth_failures = 0
        self.refused_uploads = 0


def check_form(data):
    """Returns (lines, reason); reason is empty when the file is a well-formed whitelist."""
    if not data.startswith(BOM):
        reason = "missing byte-order mark"
        body = data
    else:
        reason = ""
        body = data[len(BOM):]
    try:
        text = body.decode("utf-8")
    except UnicodeDecodeError as e:
        return body.decode("utf-8", "replace").splitlines(), reason or "not UTF-8: %s" % e

    # Find the first line that is not ended by CR LF: a bare LF, a bare CR, or an
    # unterminated last line.
    pos = 0
    number = 1
    bad_ending = ""
    while pos < len(text):
        cr = text.find("\r", pos)
        lf = text.find("\n", pos)
        if cr == -1 and lf == -1:
            bad_ending = "line %d not ended by CR LF" % number
            break
        if lf != -1 and (cr == -1 or lf < cr):
            bad_ending = "line %d ended by LF without CR" % number
            break
        if cr + 1 >= len(text) or text[cr + 1] != "\n":
            bad_ending = "line %d ended by CR without LF" % number
            break
        pos = cr + 2
        number += 1

    if bad_ending:
        lines = text.splitlines()
    else:
        lines = text.split("\r\n")[:-1]
    if reason:
        return lines, reason
    if bad_ending:
        return lines, bad_ending
    if not lines:
        return lines, "empty file"
    if lines[0] != FIRST_LINE:
        return lines, "first line is not \"%s\"" % FIRST_LINE
    for i, line in enumerate(lines[1:], start=2):
        plate, comma, card = line.partition(",")
        if not comma or "," in card or not all("0" <= c <= "9" for c in card):
            return lines, "line %d is not plate,card number" % i
    return lines, ""


class Camera:
    def __init__(self, args):
        self.args = args
        self.root = os.path.realpath(args.dir)
        self.state = State()

    # -- FTP -----------------------------------------------------------------

    def make_ftp_server(self):
        camera = self

        class Authorizer(DummyAuthorizer):
            def validate_authentication(self, username, password, handler):
                with camera.state.lock:
                    refuse = camera.state.refuse_ftp_login
                if refuse:
                    raise AuthenticationFailed("Login refused by the camera.")
                super().validate_authentication(username, password, handler)

        authorizer = Authorizer()
        authorizer.add_user(self.args.ftp_user, self.args.ftp_password, self.root,
                            perm="elradfmwMT")

        class Handler(FTPHandler):
            def ftp_STOR(self, file, mode="w"):
                with camera.state.lock:
                    refuse = camera.state.refuse_next_uploads > 0
                    if refuse:
                        camera.state.refuse_next_uploads -= 1
                        camera.state.refused_uploads += 1
                if refuse:
                    self.respond("550 Upload refused by the camera.")
                    return None
                return super().ftp_STOR(file, mode)

            def ftp_RNTO(self, path):
                source = self._rnfr
                result = super().ftp_RNTO(path)
                # A file stored under a temporary name arrives under its own name.
                if source and not os.path.exists(source) and os.path.isfile(path):
                    old = os.path.relpath(os.path.realpath(source), camera.root)
                    new = os.path.relpath(os.path.realpath(path), camera.root)
                    with camera.state.lock:
                        camera.state.uploads = [new if n == old else n
                                                for n in camera.state.uploads]
                return result

            def on_file_received(self, file):
                name = os.path.relpath(os.path.realpath(file), camera.root)
                with camera.state.lock:
                    camera.state.uploads.append(name)

        class DataHandler(DTPHandler):
            timeout = 30

        Handler.authorizer = authorizer
        Handler.dtp_handler = DataHandler
        # Refused logins answer at once; the default 3 s delay only slows tests.
        Handler.auth_failed_timeout = 0
        Handler.timeout = 30
        return FTPServer((self.args.host, self.args.ftp_port), Handler)

    # -- HTTP ----------------------------------------------------------------

    def load_whitelist(self, request):
        """Loads the whitelist file; returns (status, answer object) and records the load."""
        with self.state.lock:
            name = self.args.whitelist_name or (self.state.uploads[-1]
                                                if self.state.uploads else "")
        record = {"file": name, "bytes_hex": "", "lines": [], "well_formed": False,
                  "reason": "", "status": 0, "request": request}
        path = os.path.realpath(os.path.join(self.root, name)) if name else ""
        if not name:
            status, record["reason"] = 404, "no file uploaded"
        elif os.path.commonpath([path, self.root]) != self.root or not os.path.isfile(path):
            status, record["reason"] = 404, "file not found: %s" % name
        else:
            with open(path, "rb") as f:
                data = f.read()
            record["bytes_hex"] = data.hex()
            record["lines"], record["reason"] = check_form(data)
            record["well_formed"] = not record["reason"]
            status = 200 if record["well_formed"] else 400
        record["status"] = status
        with self.state.lock:
            self.state.loads.append(record)
        if status == 200:
            return status, {"result": "ok", "file": name, "lines": len(record["lines"])}
        return status, {"result": "error", "reason": record["reason"]}

    def make_http_server(self):
        camera = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            # A client that stalls must not hold a thread for ever.
            timeout = 30

            def log_message(self, fmt, *args):
                if camera.args.verbose:
                    super().log_message(fmt, *args)

            def read_body(self):
                if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
                    data = b""
                    while True:
                        size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                        if size == 0:
                            while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                                pass
                            return data
                        data += self.rfile.read(size)
                        self.rfile.readline()
                length = int(self.headers.get("Content-Length") or 0)
                return self.rfile.read(length) if length > 0 else b""

            def send(self, status, body, content_type="application/json", headers=()):
                if not isinstance(body, bytes):
                    body = json.dumps(body).encode("utf-8")
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                for key, value in headers:
                    self.send_header(key, value)
                self.end_headers()
                self.wfile.write(body)

            def authorised(self):
                header = self.headers.get("Authorization", "")
                scheme, _, token = header.partition(" ")
                if scheme.lower() != "basic":
                    return False
                try:
                    user, _, password = base64.b64decode(token.strip(), validate=True) \
                        .decode("utf-8").partition(":")
                except (ValueError, UnicodeDecodeError):
                    return False
                # Both compared, so the answer time does not tell which one was wrong.
                ok_user = hmac.compare_digest(user.encode(), camera.args.http_user.encode())
                ok_password = hmac.compare_digest(password.encode(),
                                                  camera.args.http_password.encode())
                return ok_user and ok_password

            def camera_endpoint(self, counter):
                """Common part of the two camera requests; returns True when it may go on."""
                with camera.state.lock:
                    setattr(camera.state, counter, getattr(camera.state, counter) + 1)
                    forced = camera.state.http_status
                    delay = camera.state.http_delay_ms
                if delay:
                    time.sleep(delay / 1000.0)
                if forced:
                    self.send(forced, {"result": "error", "reason": "forced status"})
                    return False
                if not self.authorised():
                    with camera.state.lock:
                        camera.state.auth_failures += 1
                    self.send(401, {"result": "error", "reason": "unauthorised"},
                              headers=[("WWW-Authenticate", 'Basic realm="camera"')])
                    return False
                return True

            def do_GET(self):
                self.read_body()
                if self.path == "/WS/GetVersion":
                    if self.camera_endpoint("version_calls"):
                        with camera.state.lock:
                            raw = camera.state.version_body
                        if raw is None:
                            self.send(200, VERSION)
                        else:
                            self.send(200, raw.encode("utf-8"))
                elif self.path == "/sim/loaded":
                    with camera.state.lock:
                        s = camera.state
                        answer = {"loads": list(s.loads), "uploads": list(s.uploads),
                                  "load_calls": s.load_calls, "version_calls": s.version_calls,
                                  "auth_failures": s.auth_failures,
                                  "refused_uploads": s.refused_uploads}
                    self.send(200, answer)
                elif self.path == "/sim/config":
                    self.send(200, self.config())
                elif self.path == "/WS/LoadWhiteList":
                    self.send(405, {"result": "error", "reason": "method not allowed"},
                              headers=[("Allow", "POST")])
                else:
                    self.send(404, {"result": "error", "reason": "not found"})

            def do_POST(self):
                body = self.read_body()
                if self.path == "/WS/LoadWhiteList":
                    if self.camera_endpoint("load_calls"):
                        request = {"content_type": self.headers.get("Content-Type", ""),
                                   "body": body.decode("utf-8", "replace")}
                        self.send(*camera.load_whitelist(request))
                elif self.path == "/sim/config":
                    try:
                        changes = json.loads(body.decode("utf-8") or "{}")
                        if not isinstance(changes, dict):
                            raise ValueError("a JSON object is expected")
                        self.apply_config(changes)
                    except (ValueError, TypeError) as e:
                        self.send(400, {"result": "error", "reason": str(e)})
                        return
                    self.send(200, self.config())
                elif self.path == "/sim/reset":
                    with camera.state.lock:
                        camera.state.reset_records()
                    self.send(200, {"result": "ok"})
                elif self.path == "/WS/GetVersion":
                    self.send(405, {"result": "error", "reason": "method not allowed"},
                              headers=[("Allow", "GET")])
                else:
                    self.send(404, {"result": "error", "reason": "not found"})

            def config(self):
                with camera.state.lock:
                    s = camera.state
                    return {"refuse_ftp_login": s.refuse_ftp_login,
                            "refuse_next_uploads": s.refuse_next_uploads,
                            "http_status": s.http_status, "http_delay_ms": s.http_delay_ms,
                            "version_body": s.version_body}

            def apply_config(self, changes):
                known = {"refuse_ftp_login": bool, "refuse_next_uploads": int,
                         "http_status": int, "http_delay_ms": int, "version_body": str}
                for key, value in changes.items():
                    if key not in known:
                        raise ValueError("unknown setting: %s" % key)
                    if value is not None and type(value) is not known[key]:
                        raise ValueError("%s must be %s" % (key, known[key].__name__))
                with camera.state.lock:
                    for key, value in changes.items():
                        if value is None and key != "version_body":
                            value = known[key]()
                        setattr(camera.state, key, value)

        server_class = ThreadingHTTPServer
        if ":" in self.args.host:
            class Ipv6Server(ThreadingHTTPServer):
                address_family = socket.AF_INET6
            server_class = Ipv6Server
        server = server_class((self.args.host, self.args.http_port), Handler)
        server.daemon_threads = True
        return server


def main():
    parser = argparse.ArgumentParser(prog="camera-sim", description="Number-plate camera simulator")
    parser.add_argument("--dir", required=True, help="FTP home folder")
    parser.add_argument("--ftp-user", required=True)
    parser.add_argument("--ftp-password", required=True)
    parser.add_argument("--http-user", required=True)
    parser.add_argument("--http-password", required=True)
    parser.add_argument("--ftp-port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--http-port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--whitelist-name", default="",
                        help="file a load request reads (default: the file uploaded last)")
    parser.add_argument("--verbose", action="store_true", help="log every request")
    args = parser.parse_args()

    logging.basicConfig(level=logging.INFO if args.verbose else logging.WARNING)
    if not os.path.isdir(args.dir):
        parser.error("--dir %s is not a folder" % args.dir)
    camera = Camera(args)
    ftp = camera.make_ftp_server()
    http = camera.make_http_server()

    # Blocked before the server threads start, so that only the main thread takes them.
    stop_signals = {signal.SIGTERM, signal.SIGINT}
    signal.pthread_sigmask(signal.SIG_BLOCK, stop_signals)
    threading.Thread(target=ftp.serve_forever, kwargs={"handle_exit": False},
                     daemon=True).start()
    threading.Thread(target=http.serve_forever, daemon=True).start()
    print("FTP_PORT %d" % ftp.address[1], flush=True)
    print("HTTP_PORT %d" % http.server_address[1], flush=True)
    signal.sigwait(stop_signals)
    return 0


if __name__ == "__main__":
    sys.exit(main())
