# A stand-in for the plain web services the bot posts forms to (paste service, SMS carrier,
# payment service), over HTTPS with the caller's certificate. Every request is logged as
# {"kind": "request", "method", "path", "query", "headers" (lower-case names), "body"}; answers
# are scripted per path by commands dropped into <folder>/cmd (standin_http.run_commands):
#   {"op": "answer", "path": P, "answers": [{"status": 200, "body": "...", "close": false}, ...]}
# queues answers for requests to P; the last one of a queue is kept for every later request. With
# "match": M the queue serves only requests to P whose body holds M (before P's plain queue).
# {"close": true} closes the connection without answering; "delay": seconds holds the answer back.
# "version": "HTTP/1.0" answers with that status line, without a length, and ends the body by
# closing the connection, as older servers and proxies do. A path without answers gets 200 "".
# Usage: webservices_standin.py <folder> <cert> <key>; the port is announced in <folder>/ready.
import asyncio, http.server, json, os, socketserver, ssl, sys, threading, time
from urllib.parse import urlsplit

import standin_http

folder, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]
log_path = os.path.join(folder, "log.jsonl")
lock = threading.Lock()
queues = {}


def log(record):
    with lock, open(log_path, "a") as f:
        f.write(json.dumps(record) + "\n")


def next_answer(path, body):
    with lock:
        queue = None
        for (p, match), q in queues.items():
            if p == path and match and match in body:
                queue = q
                break
        if queue is None:
            queue = queues.get((path, ""))
        if not queue:
            return {"status": 200, "body": ""}
        return queue.pop(0) if len(queue) > 1 else queue[0]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        n = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(n) if n else b""
        parts = urlsplit(self.path)
        log({"kind": "request", "method": self.command, "path": parts.path, "query": parts.query,
             "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body.decode("latin-1")})
        answer = next_answer(parts.path, body.decode("latin-1"))
        if answer.get("delay"):
            time.sleep(float(answer["delay"]))
        if answer.get("close"):
            self.close_connection = True
            return
        data = answer.get("body", "").encode()
        if answer.get("version") == "HTTP/1.0":
            status = answer.get("status", 200)
            self.wfile.write(("HTTP/1.0 %d %s\r\nContent-Type: %s\r\n\r\n" %
                              (status, self.responses.get(status, ("",))[0], answer.get("type", "text/plain"))).encode() + data)
            self.close_connection = True
            return
        self.send_response(answer.get("status", 200))
        self.send_header("Content-Type", answer.get("type", "text/plain"))
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def finish_request(self, request, client_address):
        # The handshake runs in the connection's own thread: a stalled client holds up no other.
        request.settimeout(30)
        request.do_handshake()
        request.settimeout(None)
        super().finish_request(request, client_address)


async def run_command(cmd):
    if cmd.get("op") == "answer":
        with lock:
            queues[(cmd["path"], cmd.get("match", ""))] = list(cmd["answers"])
        return None
    return "unknown command"


async def main():
    srv = Server(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True, do_handshake_on_connect=False)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    standin_http.announce(os.path.join(folder, "ready"), srv.server_address[1])
    await standin_http.run_commands(folder, run_command, log)


asyncio.run(main())
