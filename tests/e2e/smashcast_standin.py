# A stand-in for Smashcast as the bot meets it, over TLS with the caller's certificate, on
# 127.0.0.1:
#   - the API (HTTPS, keep-alive):
#       GET  /oauth/login     the sign-in page: sends the browser back to the plan's "redirect_uri"
#                             with "request_token" (the plan's, "standin-request") and the query's
#                             "state" (303);
#       POST /oauth/exchange  the exchange: a request token "refused" gets 400, anything else 200
#                             {"access_token": the plan's "access_token" ("standin-token")};
#       GET  /chat/servers    three chat servers, "127.0.0.1:<chat port>/chat1" ... "/chat3";
#     answers queued by the plan or a command go first; anything else 404;
#   - the chat (python3-websockets over TLS): a joinChannel is answered with loginMsg (unless the
#     plan's "login" is false); frames are sent and connections closed on command.
#
# Usage: smashcast_standin.py <folder> <certificate> <key> [plan.json]
# <folder>/ready holds "<api port> <chat port>" once both listen. Everything seen and done is one
# JSON line in <folder>/log.jsonl:
#   {"kind": "api", "method", "path", "query", "headers": {lower-case name: value}, "body"}
#   {"kind": "upgrade", "conn", "path", "headers"}
#   {"kind": "frame", "conn", "data" (or "text" when it is no JSON), "time": monotonic seconds}
#   {"kind": "sent", "conn", "data"}
#   {"kind": "closed", "conn", "by": "bot" | "standin"}
#   {"kind": "done", "command": file name}
# Commands: JSON files dropped into <folder>/cmd/ (written elsewhere and renamed in):
#   {"op": "send", "frame": {...} or "text": "..."}   to the chat connection "conn", else the newest
#   {"op": "close"}                                   closes it ("conn" or the newest)
#   {"op": "answers", "route": "GET /chat/servers", "answers": [{"status", "body"}, ...]}
#   {"op": "plan", "set": {...}}                      changes plan members
import asyncio, itertools, json, os, sys, threading, time, urllib.parse
import websockets
import websockets.legacy.server
import standin_http
import standin_tls

folder, cert, key = sys.argv[1:4]
plan = json.load(open(sys.argv[4])) if len(sys.argv) > 4 else {}
os.makedirs(os.path.join(folder, "cmd"), exist_ok=True)
log_path = os.path.join(folder, "log.jsonl")
lock = threading.Lock()
queued = {route: list(answers) for route, answers in plan.get("answers", {}).items()}
conn_ids = itertools.count(1)
connections = {}
ports = {}


def log(record):
    with lock, open(log_path, "a") as f:
        f.write(json.dumps(record) + "\n")


# --- API ----------------------------------------------------------------------------------------

def record(method, target, headers, body):
    path, _, query = target.partition("?")
    log({"kind": "api", "method": method, "path": path, "query": query, "headers": headers, "body": body})


async def answer(method, target, headers, body):
    path, _, query = target.partition("?")
    route = method + " " + path
    if queued.get(route):
        a = queued[route].pop(0)
        text = a["body"] if isinstance(a.get("body"), str) else json.dumps(a.get("body"))
        return a.get("status", 200), text, []
    if route == "GET /oauth/login":
        q = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        target = plan.get("redirect_uri", "http://127.0.0.1/")
        target += ("&" if "?" in target else "?") + urllib.parse.urlencode(
            {"request_token": plan.get("request_token", "standin-request"), "state": q.get("state", "")})
        return 303, "", [("Location", target)]
    if route == "POST /oauth/exchange":
        try:
            posted = json.loads(body)
        except ValueError:
            return 400, json.dumps({"error": "not json"}), []
        if posted.get("request_token") == "refused":
            return 400, json.dumps({"error": "invalid request token"}), []
        return 200, json.dumps({"access_token": plan.get("access_token", "standin-token")}), []
    if route == "GET /chat/servers":
        return 200, json.dumps([{"server_ip": "127.0.0.1:%d/chat%d" % (ports["chat"], n)} for n in (1, 2, 3)]), []
    return 404, json.dumps({"error": "not found"}), []


# --- Chat ---------------------------------------------------------------------------------------

class Protocol(websockets.legacy.server.WebSocketServerProtocol):
    async def process_request(self, path, request_headers):
        self.conn = next(conn_ids)
        log({"kind": "upgrade", "conn": self.conn, "path": path,
             "headers": {k.lower(): v for k, v in request_headers.raw_items()}})
        return None


async def send(ws, frame):
    log({"kind": "sent", "conn": ws.conn, "data": frame})
    await ws.send(frame if isinstance(frame, str) else json.dumps(frame))


async def chat(ws, path=None):
    connections[ws.conn] = ws
    ws.closing = False
    try:
        async for text in ws:
            try:
                data = json.loads(text)
            except ValueError:
                log({"kind": "frame", "conn": ws.conn, "text": text, "time": time.monotonic()})
                continue
            log({"kind": "frame", "conn": ws.conn, "data": data, "time": time.monotonic()})
            if isinstance(data, dict) and data.get("method") == "joinChannel" and plan.get("login", True):
                await send(ws, {"method": "loginMsg", "params": {"channel": data.get("params", {}).get("channel")}})
    except websockets.ConnectionClosed:
        pass
    finally:
        log({"kind": "closed", "conn": ws.conn, "by": "standin" if ws.closing else "bot"})
        connections.pop(ws.conn, None)


# --- Commands -----------------------------------------------------------------------------------

async def close(ws, code, reason):
    ws.closing = True
    await ws.close(code=code, reason=reason)


async def run_command(cmd):
    handled, error = await standin_http.shared_command(cmd, plan, connections, send, close, queued, "answers")
    return error if handled else "unknown command"


async def main():
    ctx = standin_tls.context(cert, key)
    api = await asyncio.start_server(standin_http.serve(answer, record), "127.0.0.1", 0, ssl=ctx)
    ws = await websockets.serve(chat, "127.0.0.1", 0, ssl=ctx, create_protocol=Protocol, compression=None,
                                ping_interval=None)
    ports["api"] = api.sockets[0].getsockname()[1]
    ports["chat"] = list(ws.sockets)[0].getsockname()[1]
    standin_http.announce(os.path.join(folder, "ready"), ports["api"], ports["chat"])
    await standin_http.run_commands(folder, run_command, log)


asyncio.run(main())
