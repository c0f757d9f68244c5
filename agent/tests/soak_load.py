#!/usr/bin/env python3
"""Load for the soak (e2e_soak_test.sh): local API polls, desired-peer churn
and punch offers through the test backend's admin API, a TCP and UDP echo
target for egress flows, and the answered-offer count. Each long-running
command runs until its --stop file exists, then writes a JSON summary to
--out."""
import argparse
import base64
import datetime
import http.client
import json
import os
import random
import socket
import ssl
import struct
import sys
import threading
import time


def stopped(path):
    return os.path.exists(path)


def percentile(sorted_values, q):
    if not sorted_values:
        return None
    i = min(len(sorted_values) - 1, max(0, int(round(q * (len(sorted_values) - 1)))))
    return sorted_values[i]


# ---------------------------------------------------------------- local API polls

def poll(args):
    host, port = args.api.rsplit(":", 1)
    port = int(port)
    lock = threading.Lock()
    results = {}

    def check(path, status, body):
        if status != 200:
            return f"HTTP {status}"
        if path == "/status":
            try:
                json.loads(body)
            except ValueError as e:
                return f"not JSON: {e}"
        if path == "/metrics" and b"\n" not in body:
            return "empty metrics"
        return None

    def loop(path, interval):
        lat, failures = [], []
        slowest = []
        nxt = time.monotonic()
        while not stopped(args.stop):
            t0 = time.monotonic()
            err = None
            try:
                c = http.client.HTTPConnection(host, port, timeout=args.timeout)
                c.request("GET", path)
                r = c.getresponse()
                err = check(path, r.status, r.read())
                c.close()
            except Exception as e:  # a refused, reset or timed-out poll is what is counted
                err = f"{type(e).__name__}: {e}"
            dt = time.monotonic() - t0
            if err:
                failures.append({"at": time.strftime("%H:%M:%S"), "after_ms": round(dt * 1000, 1), "error": err})
            else:
                lat.append(dt)
                slowest.append((dt, time.strftime("%H:%M:%S")))
                if len(slowest) > 64:
                    slowest.sort(reverse=True)
                    del slowest[8:]
            nxt += interval
            now = time.monotonic()
            if nxt > now:
                time.sleep(nxt - now)
            else:
                nxt = now
        lat.sort()
        slowest.sort(reverse=True)
        with lock:
            results[path] = {
                "count": len(lat) + len(failures),
                "failed": len(failures),
                "p50_ms": round(percentile(lat, 0.50) * 1000, 1) if lat else None,
                "p99_ms": round(percentile(lat, 0.99) * 1000, 1) if lat else None,
                "max_ms": round(lat[-1] * 1000, 1) if lat else None,
                "slowest": [{"at": at, "ms": round(d * 1000, 1)} for d, at in slowest[:5]],
                "failures": failures[:20],
            }

    plan = [("/health", args.health_ms / 1000.0)]
    if args.status_per_s > 0:
        plan.append(("/status", 1.0 / args.status_per_s))
    if args.metrics_per_s > 0:
        plan.append(("/metrics", 1.0 / args.metrics_per_s))
    threads = [threading.Thread(target=loop, args=p) for p in plan]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    with open(args.out, "w") as f:
        json.dump(results, f, indent=1)


# ---------------------------------------------------------------- test backend admin API

class Admin:
    def __init__(self, args):
        self.host, self.port = args.backend.rsplit(":", 1)
        self.port = int(self.port)
        self.ctx = ssl.create_default_context(cafile=args.ca)
        self.token = open(args.token_file).read().strip()
        self.device = args.device

    def call(self, method, path, body=None, timeout=30):
        # The certificate names "localhost"; the address is the backend's.
        c = http.client.HTTPSConnection(self.host, self.port, timeout=timeout, context=self.ctx)
        c.sock = self.ctx.wrap_socket(socket.create_connection((self.host, self.port), timeout=timeout),
                                      server_hostname="localhost")
        data = None if body is None else json.dumps(body).encode()
        c.request(method, path, body=data, headers={"Authorization": "Bearer " + self.token,
                                                    "Content-Type": "application/json"})
        r = c.getresponse()
        out = r.read()
        c.close()
        if r.status != 200:
            raise RuntimeError(f"{method} {path}: HTTP {r.status}: {out[:200]!r}")
        return json.loads(out)


def pool_peer(i):
    key = base64.b64encode(struct.pack(">I", i + 1) + b"\x42" * 28).decode()
    return {"peer_public_key": key, "preshared_key": "",
            "assigned_ip": "10.%d.%d.%d" % (181 + (i >> 16), (i >> 8) & 255, i & 255)}


def peers_payload(args, chosen):
    fixed = json.load(open(args.fixed)) if args.fixed else []
    return {"device_id": args.device, "peers": fixed + [pool_peer(i) for i in chosen]}


def set_peers(args):
    Admin(args).call("PUT", "/admin/peers", peers_payload(args, range(args.count)))


def churn(args):
    admin = Admin(args)
    rng = random.Random(args.seed)
    done, failed, sizes = 0, [], []
    nxt = time.monotonic()
    while not stopped(args.stop):
        n = rng.randint(args.min, args.max)
        try:
            admin.call("PUT", "/admin/peers", peers_payload(args, rng.sample(range(args.max), n)))
            done += 1
            sizes.append(n)
        except Exception as e:
            failed.append(f"{time.strftime('%H:%M:%S')} {e}")
        nxt += args.every
        while not stopped(args.stop) and time.monotonic() < nxt:
            time.sleep(min(0.2, max(0.0, nxt - time.monotonic())))
    with open(args.out, "w") as f:
        json.dump({"sets": done, "failed": len(failed), "failures": failed[:20],
                   "min": min(sizes, default=0), "max": max(sizes, default=0)}, f)


# ---------------------------------------------------------------- punch offers

def rfc3339(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def offer_candidates(kind, rng, n):
    if kind == "plain":
        return [{"type": "stun", "endpoint": "203.0.113.%d:%d" % (rng.randint(1, 250), rng.randint(1024, 65535))}
                for _ in range(rng.randint(1, 3))]
    if kind == "many":  # more than the agent takes
        return [{"type": "stun", "endpoint": "198.51.100.%d:%d" % (i % 250 + 1, 2000 + i)}
                for i in range(rng.randint(101, 300))]
    if kind == "names":  # host names that do not resolve, some numeric ones after them
        return ([{"type": "stun", "endpoint": "nx-%d-%d.invalid:51820" % (n, i)} for i in range(12)] +
                [{"type": "lan", "endpoint": "missing-%d.soak.test:51820" % n}] +
                [{"type": "stun", "endpoint": "203.0.113.9:4%04d" % (n % 10000)}])
    if kind == "garbage":  # well-typed nonsense
        return [{"type": "\u00ff\u2603", "endpoint": "::::"},
                {"type": "stun", "endpoint": "1.2.3.4:99999"},
                {"type": "stun", "endpoint": "[::1"},
                {"type": "", "endpoint": "\x01\x7f" + "x" * 300},
                {"type": "stun", "endpoint": "203.0.113.7:-1"},
                {"type": "stun", "endpoint": "203.0.113.7:51820", "extra": {"nested": [1, 2, 3]}}]
    if kind == "mistyped":  # a field of the wrong type: left out, counted apart
        return [{"type": "stun", "endpoint": "203.0.113.5:51820"}]
    if kind == "blank":  # nothing usable: not answered by design, counted apart
        return [{"type": "stun", "endpoint": "   "}, {"type": "lan", "endpoint": ""}]
    raise ValueError(kind)


def offers(args):
    admin = Admin(args)
    rng = random.Random(args.seed)
    kinds = ["plain"] * args.plain_weight + ["many", "names", "garbage", "blank", "mistyped"]
    sent = {k: [] for k in set(kinds)}
    failed = []
    n = 0
    nxt = time.monotonic()
    while not stopped(args.stop) and (args.count == 0 or n < args.count):
        n += 1
        kind = kinds[n % len(kinds)]
        attempt = "soak-%s-%d-%d" % (kind, os.getpid(), n)
        peer = base64.b64encode(os.urandom(32)).decode()
        now = time.time()
        created, expires = rfc3339(now), rfc3339(now + 60)
        if kind == "garbage":
            created, expires = "not-a-time", "\u2603"
            attempt = attempt + "-" + "\u00e9" * 200
        body = {"device_id": args.device,
                "offer": {"peer_public_key": peer,
                          "offer": {"attempt_id": n if kind == "mistyped" else attempt,
                                    "candidates": offer_candidates(kind, rng, n), "unknown_field": "ignored"},
                          "offer_created_at": created, "offer_expires_at": expires}}
        try:
            admin.call("POST", "/admin/punch-offers", body)
            sent[kind].append(attempt)
        except Exception as e:
            failed.append(f"{time.strftime('%H:%M:%S')} {e}")
        nxt += 1.0 / args.per_second
        while not stopped(args.stop) and time.monotonic() < nxt:
            time.sleep(min(0.2, max(0.0, nxt - time.monotonic())))
    with open(args.out, "w") as f:
        json.dump({"sent": sent, "failed": len(failed), "failures": failed[:20]}, f)


def answers(args):
    """Offers answered versus offered, by kind, from the backend's record."""
    sent = json.load(open(args.sent))["sent"]
    state = Admin(args).call("GET", "/admin/state", timeout=120)
    answered = {a.get("answer", {}).get("attempt_id") for a in state.get("posted", {}).get("punch_answer", [])
                if isinstance(a, dict)}
    out = {}
    for kind, ids in sorted(sent.items()):
        out[kind] = {"offered": len(ids), "answered": sum(1 for i in ids if i in answered)}
    usable = [k for k in out if k not in ("blank", "mistyped")]
    out["non_blank"] = {"offered": sum(out[k]["offered"] for k in usable),
                        "answered": sum(out[k]["answered"] for k in usable)}
    json.dump(out, sys.stdout)
    print()


# ---------------------------------------------------------------- egress targets

def echo(args):
    tcp = socket.socket()
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind((args.address, args.port))
    tcp.listen(256)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((args.address, args.port))

    def serve(c):
        c.settimeout(30)
        try:
            while True:
                d = c.recv(65536)
                if not d:
                    break
                c.sendall(d)
        except OSError:
            pass
        c.close()

    def udp_loop():
        while True:
            d, a = udp.recvfrom(65536)
            udp.sendto(d, a)

    threading.Thread(target=udp_loop, daemon=True).start()
    print("echo ready", flush=True)
    while True:
        c, _ = tcp.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()


def main():
    p = argparse.ArgumentParser(description=__doc__)
    sub = p.add_subparsers(dest="cmd", required=True)

    def backend_args(s):
        s.add_argument("--backend", required=True, help="ADDRESS:PORT of the test backend")
        s.add_argument("--ca", required=True)
        s.add_argument("--token-file", required=True)
        s.add_argument("--device", required=True)

    s = sub.add_parser("poll")
    s.add_argument("--api", default="127.0.0.1:51822")
    s.add_argument("--health-ms", type=float, default=100)
    s.add_argument("--status-per-s", type=float, default=3)
    s.add_argument("--metrics-per-s", type=float, default=3)
    s.add_argument("--timeout", type=float, default=10)
    s.add_argument("--stop", required=True)
    s.add_argument("--out", required=True)
    s.set_defaults(fn=poll)

    s = sub.add_parser("set-peers")
    backend_args(s)
    s.add_argument("--fixed")
    s.add_argument("--count", type=int, required=True)
    s.set_defaults(fn=set_peers)

    s = sub.add_parser("churn")
    backend_args(s)
    s.add_argument("--fixed")
    s.add_argument("--min", type=int, required=True)
    s.add_argument("--max", type=int, required=True)
    s.add_argument("--every", type=float, required=True)
    s.add_argument("--seed", type=int, default=1)
    s.add_argument("--stop", required=True)
    s.add_argument("--out", required=True)
    s.set_defaults(fn=churn)

    s = sub.add_parser("offers")
    backend_args(s)
    s.add_argument("--per-second", type=float, required=True)
    s.add_argument("--plain-weight", type=int, default=4)
    s.add_argument("--seed", type=int, default=2)
    s.add_argument("--count", type=int, default=0, help="stop after this many offers (0: at --stop)")
    s.add_argument("--stop", required=True)
    s.add_argument("--out", required=True)
    s.set_defaults(fn=offers)

    s = sub.add_parser("answers")
    backend_args(s)
    s.add_argument("--sent", required=True)
    s.set_defaults(fn=answers)

    s = sub.add_parser("echo")
    s.add_argument("--address", required=True)
    s.add_argument("--port", type=int, required=True)
    s.set_defaults(fn=echo)

    args = p.parse_args()
    args.fn(args)


if __name__ == "__main__":
    main()
