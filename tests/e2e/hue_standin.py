# A stand-in for the Philips Hue discovery service and two Hue bridges, as the Hue plugin meets
# them, on loopback only:
# - discovery over HTTP (127.0.0.1) and HTTPS (127.0.0.1, the test CA's server certificate):
#   GET answers the bridge list (both bridges, with their ports) unless a command set another;
# - bridges at 127.0.0.2 and 127.0.0.3 over HTTPS, each with a certificate of its own (made here
#   with openssl: self-signed, or signed by the test CA for the bridge id as its name), a link
#   button, and the resources of a small home (CLIP v2): the bridge's own device, a light and a
#   switch; the rooms "Kitchen" and "Living room" (the second without a grouped_light until the
#   command "grouped"); three scenes. A resource read without the right "hue-application-key"
#   is answered 403;
# - a plain-HTTP server at 127.0.0.1 that only records what reaches it.
# Every request is a record {"kind":"request","server","method","path","body","key","type"} in
# <dir>/log.jsonl. Commands are JSON files dropped into <dir>/cmd (standin_http.run_commands):
#   {"cmd":"press","bridge":2}                 the link button is pressed
#   {"cmd":"recert","bridge":2[,"mode":"ca"]}  a new certificate (self-signed unless "ca")
#   {"cmd":"grouped","bridge":2}               the living room gains its grouped_light
#   {"cmd":"big","bridge":2}                   the home grows to 60 lamps and 200 scenes, each
#                                              scene with the actions of 8 lamps (its scene list
#                                              answer is about 300 KiB)
#   {"cmd":"discovery","status":200,"body":""} the discovery answer (status and raw text)
#   {"cmd":"answer","bridge":2,"method":"GET","path":"/clip/v2/resource/device","status":500,"body":""}
#                                              one answer of that request, used once
# Usage: hue_standin.py <dir> <ca.pem> <ca.key> <server.pem> <server.key>; the file <dir>/ready
# holds the ports: discovery HTTP, discovery HTTPS, bridge .2, bridge .3, plain HTTP.
import asyncio, http.server, json, os, secrets, subprocess, sys, threading

import standin_http
import standin_tls

d, ca_cert, ca_key, server_cert, server_key = sys.argv[1:6]
os.makedirs(d, exist_ok=True)
lock = threading.Lock()
MAX_BODY = 65536


def log(record):
    with lock:
        with open(os.path.join(d, "log.jsonl"), "a") as f:
            f.write(json.dumps(record) + "\n")


def make_cert(name, mode):
    # A fresh key and certificate for the bridge: self-signed, or signed by the test CA for the
    # bridge id (its maker's naming scheme).
    base = os.path.join(d, "%s-%s" % (name, secrets.token_hex(4)))
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
    if mode == "ca":
        subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", base + ".key", "-out", base + ".csr", "-subj", "/CN=" + name], **quiet)
        with open(base + ".ext", "w") as f:
            f.write("subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\n" % name)
        subprocess.run(["openssl", "x509", "-req", "-in", base + ".csr", "-CA", ca_cert, "-CAkey", ca_key,
                        "-CAcreateserial", "-out", base + ".pem", "-days", "2", "-extfile", base + ".ext"], **quiet)
    else:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", base + ".key", "-out", base + ".pem", "-days", "2", "-subj", "/CN=" + name], **quiet)
    return standin_tls.context(base + ".pem", base + ".key")


class Bridge:
    def __init__(self, number):
        self.number = number
        self.id = "001788fffe0000a%d" % number
        self.pressed = False
        self.key = ""
        self.grouped = False
        self.big = False
        self.answers = []
        self.server = None

    def resources(self, kind):
        n = self.number
        if kind == "bridge":
            return [{"id": "bridge-res-%d" % n, "type": "bridge", "bridge_id": self.id,
                     "owner": {"rid": "dev-bridge-%d" % n, "rtype": "device"},
                     "time_zone": {"time_zone": "Europe/Berlin"}}]
        if kind == "device":
            return [
                {"id": "dev-bridge-%d" % n, "type": "device", "metadata": {"name": "Hue Bridge", "archetype": "bridge_v2"},
                 "services": [{"rid": "bridge-res-%d" % n, "rtype": "bridge"},
                              {"rid": "zb-bridge-%d" % n, "rtype": "zigbee_connectivity"}]},
                {"id": "dev-lamp-%d" % n, "type": "device", "metadata": {"name": "Desk lamp", "archetype": "desk_lamp"},
                 "services": [{"rid": "light-lamp-%d" % n, "rtype": "light"},
                              {"rid": "zb-lamp-%d" % n, "rtype": "zigbee_connectivity"},
                              {"rid": "ent-lamp-%d" % n, "rtype": "entertainment"}]},
                {"id": "dev-dimmer-%d" % n, "type": "device", "metadata": {"name": "Dimmer switch", "archetype": "unknown"},
                 "services": [{"rid": "zb-dimmer-%d" % n, "rtype": "zigbee_connectivity"},
                              {"rid": "button-dimmer-%d" % n, "rtype": "button"}]},
            ]
        if kind == "room":
            living = [{"rid": "dev-lamp-%d" % n, "rtype": "device"}]
            if self.grouped:
                living.append({"rid": "gl-living-%d" % n, "rtype": "grouped_light"})
            return [
                {"id": "room-kitchen-%d" % n, "type": "room", "metadata": {"name": "Kitchen", "archetype": "kitchen"},
                 "children": [], "services": [{"rid": "gl-kitchen-%d" % n, "rtype": "grouped_light"}]},
                {"id": "room-living-%d" % n, "type": "room", "metadata": {"name": "Living room", "archetype": "living_room"},
                 "children": [{"rid": "dev-lamp-%d" % n, "rtype": "device"}], "services": living},
            ]
        if kind == "device" and self.big:
            return [{"id": "dev-lamp-%d-%d" % (n, i), "type": "device",
                     "metadata": {"name": "Lamp %d" % i, "archetype": "sultan_bulb"},
                     "services": [{"rid": "light-lamp-%d-%d" % (n, i), "rtype": "light"},
                                  {"rid": "zb-lamp-%d-%d" % (n, i), "rtype": "zigbee_connectivity"}]}
                    for i in range(60)]
        if kind == "scene" and self.big:
            return [{"id": "scene-%d-%d" % (n, i), "type": "scene", "metadata": {"name": "Scene %d" % i},
                     "group": {"rid": "room-kitchen-%d" % n, "rtype": "room"},
                     "actions": [{"target": {"rid": "light-lamp-%d-%d" % (n, (i + j) % 60), "rtype": "light"},
                                  "action": {"on": {"on": True}, "dimming": {"brightness": 80.0},
                                             "color": {"xy": {"x": 0.4573, "y": 0.41}},
                                             "color_temperature": {"mirek": 366}}}
                                 for j in range(8)]}
                    for i in range(200)]
        if kind == "scene":
            return [
                {"id": "scene-bright-%d" % n, "type": "scene", "metadata": {"name": "Bright"},
                 "group": {"rid": "room-kitchen-%d" % n, "rtype": "room"}},
                {"id": "scene-relax-%d" % n, "type": "scene", "metadata": {"name": "Relax"},
                 "group": {"rid": "room-living-%d" % n, "rtype": "room"}},
                {"id": "scene-away-%d" % n, "type": "scene", "metadata": {"name": "Away"},
                 "group": {"rid": "zone-unread-%d" % n, "rtype": "zone"}},
            ]
        return None

    def answer(self, method, path, body, key):
        with lock:
            for i, a in enumerate(self.answers):
                if a["method"] == method and a["path"] == path:
                    del self.answers[i]
                    return a["status"], a["body"]
        if method == "POST" and path == "/api":
            if not self.pressed:
                return 200, json.dumps([{"error": {"type": 101, "address": "", "description": "link button not pressed"}}])
            with lock:
                if not self.key:
                    self.key = secrets.token_hex(20)
            return 200, json.dumps([{"success": {"username": self.key, "clientkey": secrets.token_hex(16).upper()}}])
        prefix = "/clip/v2/resource/"
        if not path.startswith(prefix):
            return 404, json.dumps({"errors": [{"description": "not found"}], "data": []})
        if not self.key or key != self.key:
            return 403, json.dumps({"errors": [{"description": "unauthorized user"}], "data": []})
        parts = path[len(prefix):].split("/")
        if method == "GET" and len(parts) == 1 and self.resources(parts[0]) is not None:
            return 200, json.dumps({"errors": [], "data": self.resources(parts[0])})
        if method == "PUT" and len(parts) == 2 and parts[0] in ("grouped_light", "scene") and parts[1]:
            return 200, json.dumps({"errors": [], "data": [{"rid": parts[1], "rtype": parts[0]}]})
        return 404, json.dumps({"errors": [{"description": "resource not found"}], "data": []})


bridges = {2: Bridge(2), 3: Bridge(3)}
discovery = {"answer": None}


def handler(server_name):
    class H(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        timeout = 10

        def log_message(self, *a):
            pass

        def handle_any(self, method):
            n = int(self.headers.get("Content-Length", "0") or "0")
            if n > MAX_BODY:
                self.send_error(413)
                return
            body = self.rfile.read(n).decode("utf-8", "replace") if n else ""
            path = self.path.split("?")[0]
            key = self.headers.get("hue-application-key") or ""
            log({"kind": "request", "server": server_name, "method": method, "path": path, "body": body, "key": key,
                 "type": self.headers.get("Content-Type") or ""})
            if server_name == "discovery":
                status, text = discovery["answer"] or (200, json.dumps([
                    {"id": b.id, "internalipaddress": "127.0.0.%d" % b.number, "port": b.server.server_address[1]}
                    for b in bridges.values()]))
            elif server_name == "plain":
                status, text = 404, "{}"
            else:
                status, text = bridges[int(server_name)].answer(method, path, body, key)
            data = text.encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            self.handle_any("GET")

        def do_POST(self):
            self.handle_any("POST")

        def do_PUT(self):
            self.handle_any("PUT")
    return H


def start(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


async def run_command(c):
    kind = c.get("cmd")
    if kind == "discovery":
        discovery["answer"] = (int(c.get("status", 200)), c.get("body", ""))
        return None
    b = bridges.get(int(c.get("bridge", 0)))
    if b is None:
        return "no such bridge"
    if kind == "press":
        b.pressed = True
    elif kind == "grouped":
        b.grouped = True
    elif kind == "big":
        b.big = True
    elif kind == "recert":
        b.server.restart(make_cert(b.id, c.get("mode", "self")))
    elif kind == "answer":
        with lock:
            b.answers.append({"method": c["method"], "path": c["path"], "status": int(c["status"]), "body": c["body"]})
    else:
        return "unknown command"
    return None


ports = [start(standin_tls.Server(("127.0.0.1", 0), handler("discovery"))),
         start(standin_tls.Server(("127.0.0.1", 0), handler("discovery"), standin_tls.context(server_cert, server_key)))]
for number, b in bridges.items():
    b.server = standin_tls.Server(("127.0.0.%d" % number, 0), handler(str(number)), make_cert(b.id, "self"))
    ports.append(start(b.server))
ports.append(start(standin_tls.Server(("127.0.0.1", 0), handler("plain"))))
standin_http.announce(os.path.join(d, "ready"), *ports)
asyncio.run(standin_http.run_commands(d, run_command, log))
