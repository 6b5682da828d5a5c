# A stand-in for DLive as the bot meets it, over TLS with the caller's certificate, on 127.0.0.1:
#   - the website and API (HTTPS, keep-alive):
#       GET  .../oauth/authorize   the sign-in page: sends the browser back to the query's
#                                  redirect_uri with "code" (the plan's "code", "standin-code") and
#                                  the query's "state" (303);
#       POST .../oauth/token       the token endpoint: answers queued by the plan or a command go
#                                  first; else a code "refused" gets 400 {"error": "invalid_grant"}
#                                  and anything else 200 with a fresh access and refresh token
#                                  ("expires_in" the plan's "expires_in", 3600);
#       POST anything else         the GraphQL endpoint: the mutation SendStreamChatMessage with an
#                                  "Authorization" header answers the new message and puts it into
#                                  the streamer's chat as said by the plan's "bot" ("chirpbot");
#                                  without the header it answers the GraphQL error object.
#   - the chat subscription websocket (python3-websockets over TLS, subprotocol "graphql-ws"):
#     connection_init is answered with connection_ack, start with a keep-alive ("ka"), and the
#     streamer's messages go to the subscriptions of that streamer as "data".
#
# Usage: dlive_standin.py <folder> <certificate> <key> [plan.json]
# <folder>/ready holds "<https port> <websocket port>" once both listen. Everything seen and done
# is one JSON line in <folder>/log.jsonl:
#   {"kind": "authorize", "query": {...}}
#   {"kind": "token", "body": text, "content_type": text, "status": answered status}
#   {"kind": "graphql", "body": JSON, "authorization": header or null}
#   {"kind": "frame", "data": JSON}       a frame the bot sent on the chat websocket
#   {"kind": "subscribed", "streamer": name}
#   {"kind": "closed"}                    a chat websocket ended
#   {"kind": "done", "command": file name}
# Commands: JSON files dropped into <folder>/cmd/ (written elsewhere and renamed in):
#   {"op": "say", "streamer": name, "user": name, "text": text}   a viewer's chat line
#   {"op": "token", "answers": [{"status", "body", "hold": true}, ...]}   queued token answers
#   {"op": "plan", "set": {...}}                                  changes plan members ("code" ...)
#   {"op": "close"}                                               ends every chat websocket
import asyncio, http.server, itertools, json, os, ssl, sys, threading, time, urllib.parse
import websockets
import standin_http

folder, cert, key = sys.argv[1:4]
plan = json.load(open(sys.argv[4])) if len(sys.argv) > 4 else {}
os.makedirs(os.path.join(folder, "cmd"), exist_ok=True)
log_path = os.path.join(folder, "log.jsonl")
lock = threading.Lock()  # the HTTPS server's threads and the websocket loop share the log and the queue
token_queue = list(plan.get("token_answers", []))
numbers = itertools.count(1)
subscriptions = {}  # websocket -> streamer
state = {"loop": None}


def log(record):
    with lock, open(log_path, "a") as f:
        f.write(json.dumps(record) + "\n")


def tls():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx


def chat_line(user, text):
    n = next(numbers)
    return {"__typename": "ChatText", "type": "Message", "id": "line-%d" % n, "content": text,
            "sender": {"username": user, "displayname": user.capitalize()}}


async def publish(streamer, item):
    for ws, name in list(subscriptions.items()):
        if name == streamer:
            try:
                await ws.send(json.dumps({"id": "1", "type": "data",
                                          "payload": {"data": {"streamMessageReceived": [item]}}}))
            except websockets.ConnectionClosed:
                pass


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
            self.reply(404, {"error": "not found"})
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
            self.graphql(body)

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

    def graphql(self, body):
        authorization = self.headers.get("Authorization")
        try:
            request = json.loads(body)
        except ValueError:
            request = None
        log({"kind": "graphql", "body": request, "authorization": authorization})
        if not isinstance(request, dict) or request.get("operationName") != "SendStreamChatMessage":
            self.reply(200, {"errors": [{"message": "unknown operation"}]})
            return
        if not authorization:
            self.reply(200, {"data": {"sendStreamchatMessage": {"err": {"code": 401, "message": "unauthorized"},
                                                                "message": None}}})
            return
        data = request.get("variables", {}).get("input", {})
        item = chat_line(plan.get("bot", "chirpbot"), str(data.get("message", "")))
        asyncio.run_coroutine_threadsafe(publish(data.get("streamer"), item), state["loop"]).result(10)
        self.reply(200, {"data": {"sendStreamchatMessage": {"err": None, "message": {
            "__typename": "ChatText", "id": item["id"], "content": item["content"]}}}})


# --- Chat websocket -----------------------------------------------------------------------------

async def chat(ws, path=None):
    try:
        async for text in ws:
            try:
                data = json.loads(text)
            except ValueError:
                data = None
            log({"kind": "frame", "data": data})
            kind = data.get("type") if isinstance(data, dict) else None
            if kind == "connection_init":
                await ws.send(json.dumps({"type": "connection_ack"}))
            elif kind == "start":
                streamer = data.get("payload", {}).get("variables", {}).get("streamer")
                subscriptions[ws] = streamer
                log({"kind": "subscribed", "streamer": streamer})
                await ws.send(json.dumps({"type": "ka"}))
            elif kind == "stop":
                subscriptions.pop(ws, None)
    except websockets.ConnectionClosed:
        pass
    finally:
        subscriptions.pop(ws, None)
        log({"kind": "closed"})


async def run_command(cmd):
    op = cmd.get("op")
    if op == "say":
        await publish(cmd["streamer"], chat_line(cmd["user"], cmd["text"]))
    elif op == "token":
        with lock:
            token_queue.extend(cmd["answers"])
    elif op == "plan":
        plan.update(cmd.get("set", {}))
    elif op == "close":
        for ws in list(subscriptions):
            await ws.close()
    else:
        return "unknown command"
    return None


async def main():
    state["loop"] = asyncio.get_running_loop()
    web = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Web)
    web.daemon_threads = True
    web.socket = tls().wrap_socket(web.socket, server_side=True)
    threading.Thread(target=web.serve_forever, daemon=True).start()
    ws = await websockets.serve(chat, "127.0.0.1", 0, ssl=tls(), subprotocols=["graphql-ws"], compression=None,
                                ping_interval=None)
    standin_http.announce(os.path.join(folder, "ready"), web.server_address[1], list(ws.sockets)[0].getsockname()[1])
    await standin_http.run_commands(folder, run_command, log)


asyncio.run(main())
