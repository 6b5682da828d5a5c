# A stand-in for the YouTube Data API as the YouTube plugin meets it, over HTTPS with the caller's
# certificate, driven through files in its folder: every request (method, path, query, body,
# authorization, content type) is one JSON line in <dir>/requests; the answer of a method and
# path (key "<METHOD>_<path with / as _>") is the first file of <dir>/q/<key>/ (used once), else
# <dir>/s/<key>, each "<status>\n<body>", else 404. While <dir>/hold exists every answer waits;
# <dir>/hold_<key> holds that key's answers alone; "answered" grows by one byte per answer.
# Usage: youtube_api_standin.py <port> <dir> <cert> <key>; <dir>/ready tells it listens.
import http.server, json, os, sys, time

import standin_tls

port = int(sys.argv[1]); d = sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def handle_any(self, method):
        n = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(n).decode("utf-8") if n else ""
        path, _, query = self.path.partition("?")
        rec = {"m": method, "p": path, "q": query, "b": body, "a": self.headers.get("Authorization") or "",
               "t": self.headers.get("Content-Type") or ""}
        with open(os.path.join(d, "requests"), "a") as f: f.write(json.dumps(rec) + "\n")
        key = method + "_" + path.strip("/").replace("/", "_")
        while os.path.exists(os.path.join(d, "hold")) or os.path.exists(os.path.join(d, "hold_" + key)):
            time.sleep(0.01)
        qdir = os.path.join(d, "q", key)
        status, answer = 404, b"{}"
        files = sorted(os.listdir(qdir)) if os.path.isdir(qdir) else []
        if files:
            p = os.path.join(qdir, files[0]); text = open(p, "rb").read(); os.remove(p)
            status, answer = int(text.split(b"\n", 1)[0]), text.split(b"\n", 1)[1]
        elif os.path.exists(os.path.join(d, "s", key)):
            text = open(os.path.join(d, "s", key), "rb").read()
            status, answer = int(text.split(b"\n", 1)[0]), text.split(b"\n", 1)[1]
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)
        self.wfile.flush()
        with open(os.path.join(d, "answered"), "ab") as f: f.write(b"x")
    def do_GET(self): self.handle_any("GET")
    def do_POST(self): self.handle_any("POST")


standin_tls.serve(H, port, d, sys.argv[3], sys.argv[4])
