#!/usr/bin/python3
"""HTTPS pass-through in front of tovek-test-backend that can offer one update.

tovek-test-backend answers every heartbeat with "updateDeviceAgent": false and
has no admin request to change that, so this stands in for the backend's
update decision only: every request is forwarded unchanged (signing headers
included) and every answer returned unchanged, except that while the file
ARM exists the next heartbeat answer carries "updateDeviceAgent": true; the
file is removed then, so the offer is made exactly once.

Usage: nspawn_update_offer.py LISTEN_HOST LISTEN_PORT BACKEND_PORT CERT_DIR ARM
(the backend listens on 127.0.0.1:BACKEND_PORT with CERT_DIR's certificate).
"""
import http.client
import http.server
import json
import os
import ssl
import sys
import threading

host, port, backend_port, cert_dir, arm = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
upstream_ctx = ssl.create_default_context(cafile=os.path.join(cert_dir, "ca.pem"))
arm_lock = threading.Lock()
HOP = {"connection", "keep-alive", "transfer-encoding", "content-length", "te", "upgrade", "proxy-connection"}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("proxy: " + (fmt % args) + "\n")

    def forward(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else None
        headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP}
        # Long polls wait up to the backend's cap; leave them room.
        conn = http.client.HTTPSConnection("localhost", backend_port, context=upstream_ctx, timeout=120)
        try:
            conn.request(self.command, self.path, body=body, headers=headers)
            resp = conn.getresponse()
            data = resp.read()
        except Exception as e:  # the agent sees a gateway error, as from any proxy
            self.send_error(502, str(e))
            return
        finally:
            conn.close()
        if self.command == "POST" and self.path.split("?")[0] == "/heartbeat" and resp.status == 200:
            with arm_lock:
                if os.path.exists(arm):
                    doc = json.loads(data)
                    doc["updateDeviceAgent"] = True
                    data = json.dumps(doc).encode()
                    os.unlink(arm)
                    sys.stderr.write("proxy: update offered in a heartbeat answer\n")
        self.send_response(resp.status, resp.reason)
        for k, v in resp.getheaders():
            if k.lower() not in HOP:
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = forward


server = http.server.ThreadingHTTPServer((host, port), Handler)
server.daemon_threads = True
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(os.path.join(cert_dir, "server.pem"), os.path.join(cert_dir, "server.key"))
ctx.set_alpn_protocols(["http/1.1"])
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print("listening", flush=True)
server.serve_forever()
