# A stand-in for Google's sign-in as the YouTube plugin meets it, over HTTPS with the caller's
# certificate, driven through files in its folder:
#   - GET (the authorization page): the user agrees at once; the browser goes back to redirect_uri
#     with a code and the state; each such address is appended to <dir>/authorized;
#   - POST (the token endpoint): the request (path, a tab, the body, a tab, the content type) is
#     appended to <dir>/requests; the answer is <dir>/status and <dir>/answer; while <dir>/hold
#     exists the answer waits; "answered" grows by one byte per answer.
# Usage: google_signin_standin.py <port> <dir> <cert> <key>; <dir>/ready tells it listens.
import http.server, os, sys, time

import standin_tls

port = int(sys.argv[1]); d = sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_GET(self):
        # The authorization page: the user agrees at once and is sent back with a code.
        from urllib.parse import urlparse, parse_qs, urlencode
        q = parse_qs(urlparse(self.path).query)
        with open(os.path.join(d, "authorized"), "ab") as f: f.write(self.path.encode() + b"\n")
        target = q["redirect_uri"][0] + "?" + urlencode({"code": "browser-code/1", "state": q["state"][0]})
        self.send_response(302)
        self.send_header("Location", target)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(n) if n else b""
        with open(os.path.join(d, "requests"), "ab") as f:
            f.write(self.path.encode() + b"\t" + body + b"\t" + (self.headers.get("Content-Type") or "").encode() + b"\n")
        while os.path.exists(os.path.join(d, "hold")): time.sleep(0.01)
        status = int(open(os.path.join(d, "status")).read().strip())
        answer = open(os.path.join(d, "answer"), "rb").read()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)
        with open(os.path.join(d, "answered"), "ab") as f: f.write(b"x")


standin_tls.serve(H, port, d, sys.argv[3], sys.argv[4])
