# A stand-in for DLive's sign-in as the bot meets it: HTTPS with the caller's certificate, on
# 127.0.0.1, keep-alive:
#   GET  .../oauth/authorize   the sign-in page: sends the browser back to the query's redirect_uri
#                              with "code" (the plan's "code", "standin-code") and the query's
#                              "state" (303);
#   POST .../oauth/token       the token endpoint: answers queued by the plan or a command go first;
#                              else a code "refused" gets 400 {"error": "invalid_grant"} and
#                              anything else 200 with a fresh access and refresh token ("expires_in"
#                              the plan's "expires_in", 3600);
#   anything else              404.
#
# Usage: dlive_standin.py <folder> <certificate> <key> [plan.json]
# <folder>/ready holds "<https port>" once it listens. Everything seen and done is one JSON line in
# <folder>/log.jsonl:
#   {"kind": "authorize", "query": {...}}
#   {"kind": "token", "body": text, "content_type": text, "status": answered status}
#   {"kind": "request", "method": text, "path": text}   any other request
#   {"kind": "done", "command": file name}
# Commands: JSON files dropped into <folder>/cmd/ (written elsewhere and renamed in):
#   {"op": "token", "answers": [{"status", "body", "hold": true}, ...]}   queued token answers
#   {"op": "plan", "set": {...}}                                  changes plan members ("code" ...)
import asyncio, http.server, itertools, json, os, ssl, sys, threading, time, urllib.parse
import standin_http

folder, cert, key = sys.argv[1:4]
plan = json.load(open(sys.argv[4])) if len(sys.argv) > 4 else {}
os.makedirs(os.path.join(folder, "cmd"), exist_ok=True)
log_path = os.path.join(folder, "log.jsonl")
lock = threading.Lock()  # the HTTPS server's threads and the command loop share the log and the queue
token_queue = list(plan.get("token_answers", []))
numbers = itertools.count(1)


def log(record):
    with lock, open(log_path, "a") as f:
        f.write(json.dumps(record) + "\n")


def tls():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx


# --- HTTPS ---------------------------------------------------------------------------------------

class Web(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=()):
        data = (body if isinstance(body, str) else json.dumps(body)).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json" if not isinstance(body, str) else "text/plain")
        self.send_header("Content-Length", str(len(data)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        path, _, query = self.path.partition("?")
        path = "/" + "/".join(p for p in path.split("/") if p)
        if path != "/oauth/authorize":
            self.not_found("GET", path)
            return
        q = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        log({"kind": "authorize", "query": q})
        target = q.get("redirect_uri", "")
        target += ("&" if "?" in target else "?") + urllib.parse.urlencode(
            {"code": plan.get("code", "standin-code"), "state": q.get("state", "")})
        self.reply(303, "", [("Location", target)])

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(n).decode("utf-8", "replace") if n else ""
        path = "/" + "/".join(p for p in self.path.partition("?")[0].split("/") if p)
        if path == "/oauth/token":
            self.token(body)
        else:
            self.not_found("POST", path)

    def not_found(self, method, path):
        log({"kind": "request", "method": method, "path": path})
        self.reply(404, {"error": "not found"})

    def token(self, body):
        with lock:
            answer = token_queue.pop(0) if token_queue else None
        if answer is None:
            form = dict(urllib.parse.parse_qsl(body, keep_blank_values=True))
            if form.get("code") == "refused":
                answer = {"status": 400, "body": {"error": "invalid_grant"}}
            else:
                n = next(numbers)
                answer = {"status": 200, "body": {"access_token": "access-%d" % n, "refresh_token": "refresh-%d" % n,
                                                  "expires_in": plan.get("expires_in", 3600), "token_type": "Bearer"}}
        log({"kind": "token", "body": body, "content_type": self.headers.get("Content-Type"),
             "status": answer["status"], "hold": bool(answer.get("hold"))})
        if answer.get("hold"):
            time.sleep(3600)
            return
        self.reply(answer["status"], answer.get("body", ""))


async def run_command(cmd):
    op = cmd.get("op")
    if op == "token":
        with lock:
            token_queue.extend(cmd["answers"])
    elif op == "plan":
        plan.update(cmd.get("set", {}))
    else:
        return "unknown command"
    return None


async def main():
    web = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Web)
    web.daemon_threads = True
    web.socket = tls().wrap_socket(web.socket, server_side=True)
    threading.Thread(target=web.serve_forever, daemon=True).start()
    standin_http.announce(os.path.join(folder, "ready"), web.server_address[1])
    await standin_http.run_commands(folder, run_command, log)


asyncio.run(main())
