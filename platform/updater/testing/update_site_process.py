#!/usr/bin/env python3
"""An update site for the Windows build's updater tests, run on the build machine beside Wine.

A Windows test program under Wine cannot serve HTTPS itself (no TLS library is cross-built for it),
but it can start this script, which Wine runs as a process of the build machine. The script makes
in FOLDER a key and a self-signed certificate for 127.0.0.1 (`openssl`), two minisign key pairs
(`minisign`), the packages and their signatures, serves them on 127.0.0.1 over HTTPS, and writes
FOLDER/site.json once it listens:

  {"port", "control_port", "pubkey", "signatures": {name: Base64 of a signature file},
   "sizes": {"package": bytes of /package.zip, "bare": bytes of /setup.exe}}

The test then connects to the control port and keeps that connection for as long as it needs the
site. Lines on it: "answer STATUS BASE64-BODY" sets the check's answer (an empty body: none), and is
answered "ok". When the connection closes, the site stops, writes FOLDER/ended and the process ends;
without a connection within a minute it ends as well. A failure while making the site is written to
FOLDER/failed.

  update_site_process.py FOLDER INSTALLER CAP
INSTALLER is the program the packages hold; CAP the package limit the test's updater uses.
"""

import base64
import http.server
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import threading
import traceback
import zipfile

CHECK_PATH = "/api/products/nyra-nc/updater/windows/x86_64/0.1.11"
# Wine hands a Unix program the Windows side's PATH: the build machine's tools are looked up here.
os.environ["PATH"] = "/usr/local/bin:/usr/bin:/bin"


def run(*command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificate(folder, name):
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
        "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
        "-keyout", os.path.join(folder, name + "-key.pem"),
        "-out", os.path.join(folder, name + "-cert.pem"))


def make_key(folder, name):
    public = os.path.join(folder, name + ".pub")
    run("minisign", "-G", "-f", "-W", "-p", public, "-s", os.path.join(folder, name + ".key"))
    with open(public, "rb") as f:
        return base64.b64encode(f.read()).decode()


def sign(folder, key, path):
    signature = path + "." + key + ".minisig"
    run("minisign", "-S", "-s", os.path.join(folder, key + ".key"), "-m", path, "-x", signature,
        "-t", "nyra test package")
    with open(signature, "rb") as f:
        return base64.b64encode(f.read()).decode()


class Site:
    def __init__(self, folder, installer, cap):
        self.folder = folder
        self.cap = cap
        self.lock = threading.Lock()
        self.answer = (204, b"")
        make_certificate(folder, "server")
        make_certificate(folder, "other")
        self.pubkey = make_key(folder, "release")
        make_key(folder, "other")
        with open(installer, "rb") as f:
            program = f.read()
        self.files = {"/setup.exe": program}
        zip_path = os.path.join(folder, "package.zip")
        with zipfile.ZipFile(zip_path, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("nyra-nc-setup.exe", program)
        with open(zip_path, "rb") as f:
            self.files["/package.zip"] = f.read()
        exe_path = os.path.join(folder, "setup.exe")
        shutil.copyfile(installer, exe_path)
        flipped = bytearray(self.files["/package.zip"])
        flipped[len(flipped) // 2] ^= 0x10
        flipped_path = os.path.join(folder, "flipped.zip")
        with open(flipped_path, "wb") as f:
            f.write(flipped)
        self.signatures = {
            "package": sign(folder, "release", zip_path),
            "bare": sign(folder, "release", exe_path),
            "other_key": sign(folder, "other", zip_path),
            "other_data": sign(folder, "release", flipped_path),
        }

    def handler(site):
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def send(self, status, body=b"", headers=()):
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body)

            def chunked(self, pieces):
                self.send_response(200)
                self.send_header("Transfer-Encoding", "chunked")
                self.send_header("Connection", "close")
                self.end_headers()
                for piece in pieces:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.write(b"0\r\n\r\n")

            def do_GET(self):
                self.close_connection = True
                origin = "127.0.0.1:%d" % self.server.server_address[1]
                package = site.files["/package.zip"]
                try:
                    if self.path == CHECK_PATH:
                        with site.lock:
                            status, body = site.answer
                        self.send(status, body, [("Content-Type", "application/json")] if body else [])
                    elif self.path in site.files:
                        self.send(200, site.files[self.path])
                    elif self.path == "/chunked.zip":
                        self.chunked(package[i:i + 9000] for i in range(0, len(package), 9000))
                    elif self.path == "/to-package":
                        self.send(302, b"", [("Location", "https://%s/package.zip" % origin)])
                    elif self.path == "/to-http":
                        self.send(302, b"", [("Location", "http://%s/package.zip" % origin)])
                    elif self.path == "/short":
                        self.send_response(200)
                        self.send_header("Content-Length", str(len(package)))
                        self.send_header("Connection", "close")
                        self.end_headers()
                        self.wfile.write(package[:len(package) // 2])
                    elif self.path == "/announced-over-cap":
                        self.send_response(200)
                        self.send_header("Content-Length", str(site.cap + 1))
                        self.send_header("Connection", "close")
                        self.end_headers()
                        for _ in range(0, site.cap + 1, 65536):
                            self.wfile.write(bytes(65536))
                    elif self.path == "/chunked-over-cap":
                        self.chunked(bytes(65536) for _ in range(0, 4 * site.cap, 65536))
                    else:
                        self.send(404, b"not here", [("Content-Type", "text/plain")])
                except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                    pass  # the updater stopped reading, as it should

        return Handler


def serve(folder, installer, cap):
    site = Site(folder, installer, cap)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), site.handler())
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "server-cert.pem"),
                            os.path.join(folder, "server-key.pem"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()

    control = socket.create_server(("127.0.0.1", 0))
    control.settimeout(60)
    description = {"port": server.server_address[1], "control_port": control.getsockname()[1],
                   "pubkey": site.pubkey, "signatures": site.signatures,
                   "sizes": {"package": len(site.files["/package.zip"]),
                             "bare": len(site.files["/setup.exe"])}}
    with open(os.path.join(folder, "site.json.tmp"), "w") as f:
        json.dump(description, f)
    os.rename(os.path.join(folder, "site.json.tmp"), os.path.join(folder, "site.json"))
    try:
        connection, _ = control.accept()
    except socket.timeout:
        connection = None
    if connection is not None:
        connection.settimeout(None)
        with connection, connection.makefile("rwb") as lines:
            for line in lines:
                words = line.decode().split()
                if len(words) >= 2 and words[0] == "answer":
                    body = base64.b64decode(words[2]) if len(words) > 2 else b""
                    with site.lock:
                        site.answer = (int(words[1]), body)
                    lines.write(b"ok\n")
                    lines.flush()
    server.shutdown()
    server.server_close()


def main():
    folder, installer, cap = sys.argv[1], sys.argv[2], int(sys.argv[3])
    try:
        serve(folder, installer, cap)
    except Exception:  # the test reads why instead of waiting for a site that never comes
        with open(os.path.join(folder, "failed"), "w") as f:
            f.write(traceback.format_exc())
    with open(os.path.join(folder, "ended"), "w") as f:
        f.write("ended\n")


if __name__ == "__main__":
    main()
