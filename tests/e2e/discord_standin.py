# A stand-in for Discord as the bot meets it, over TLS with the caller's certificate, on 127.0.0.1:
#   - the REST API (HTTPS, keep-alive): GET /api/v<n>/gateway answers the gateway's address,
#     POST /api/v<n>/channels/<id>/messages answers the new message, GET /api/v<n>/guilds/<id>/invites
#     the plan's "invites" (one invite "standin" by default), POST /api/v<n>/users/@me/channels the
#     direct-message channel "dm-<recipient_id>"; anything else 404. Answers queued by the plan or a
#     command go first (200, 429 with Retry-After, 500 ...);
#   - the gateway (python3-websockets over TLS): HELLO on every connection, a HEARTBEAT_ACK for
#     every heartbeat unless told not to, READY for an IDENTIFY with the expected token (close
#     4004 for another one), and dispatches, op 7/9 and close codes when a command says so.
#     Sessions as Discord keeps them: READY begins one (its "resume_gateway_url" a second
#     listener, "resume"); its dispatches are numbered through all of its connections. While the
#     session has no connection, or after op 7 was sent on its connection, the dispatches said
#     are held for a resume. A RESUME (op 6) of a live session with its token and a "seq" it
#     issued replays every dispatch after that "seq" in order, then sends RESUMED; anything else,
#     and every RESUME while the plan's "resume_refused" is true, is answered with op 9 d:false.
#     The session ends (a RESUME of it is refused) when the bot closes with 1000 or 1001, when
#     the stand-in closes with a code after which Discord starts a new session (4001, 4003-4005,
#     4007, 4009-4014) or sends op 9 d:false.
#   - a voice gateway (version 8, over TLS) and its UDP server: a voice state update (op 4) on the
#     gateway into a channel is answered with VOICE_STATE_UPDATE and VOICE_SERVER_UPDATE naming the
#     voice gateway (one out of voice with VOICE_STATE_UPDATE alone); the voice gateway says HELLO,
#     answers IDENTIFY with READY (SSRC 42, the UDP server, the plan's "voice_modes"), heartbeats
#     with op 6 and SELECT PROTOCOL with the session description (the plan's "voice_mode_answer"
#     or the mode chosen, the key as a number array or, with "voice_key_text", as text); the UDP
#     server answers a 74-byte address discovery request with 203.0.113.7:50000 unless the plan's
#     "udp_answer" is false. With the plan's "voice_close_on_identify" (a close code) the voice
#     gateway closes with it on IDENTIFY instead, as Discord now closes with 4017 ("E2EE/DAVE
#     protocol required") a client that declares no end-to-end encryption.
#
# Usage: discord_standin.py <folder> <certificate> <key> [plan.json]
# <folder>/ports.json ({"rest", "gateway", "resume", "voice", "udp": port}) appears once all
# listen. Everything seen and done is one JSON line in <folder>/log.jsonl:
#   {"kind": "rest", "method", "path", "query", "headers": {lower-case name: value}, "body"}
#   {"kind": "answered", "method", "path", "status", "body"}        the request's body again
#   {"kind": "upgrade", "conn", "listener": "gateway" | "resume", "path", "headers", "early_bytes"}
#       early_bytes: what the bot sent before the upgrade was answered (held back "early_wait"
#       seconds to see it)
#   {"kind": "frame", "conn", "data"} (or "text" when it is no JSON)   a frame the bot sent
#   {"kind": "sent", "conn", "data"[, "replayed": true]}              a frame sent to the bot
#   {"kind": "held", "session", "data"}                               a dispatch kept for a resume
#   {"kind": "resumed", "conn", "session", "seq", "replayed"}         a RESUME taken
#   {"kind": "session_ended", "session"}                              a RESUME of it is refused now
#   {"kind": "closed", "conn", "code", "by": "bot" | "standin"}
#   {"kind": "voice_frame", "data"} / {"kind": "voice_sent", "data"}   on the voice gateway
#   {"kind": "udp", "hex", "from": port}                             a datagram the bot sent
#   {"kind": "done", "command": file name}
# Commands: JSON files dropped into <folder>/cmd/ (written elsewhere and renamed in), run in name
# order:
#   {"op": "send", "frame": {...}}          a frame to the newest connection ("conn" for another;
#                                           "voice": true for the newest voice connection)
#   {"op": "send", "frames": [{...}, ...]}  dispatches, one after the other, as "send" sends one
#   {"op": "udp", "hex": "..."}             a datagram to the port the bot last sent from
#   {"op": "close", "code": 4004}           closes the newest connection with that code
#   {"op": "drop"}                          ends the newest connection without a close frame
#   {"op": "close", "voice": true}          closes the newest voice connection
#   {"op": "ack", "value": false}           HEARTBEAT_ACK on or off
#   {"op": "rest", "route": "GET /api/v10/gateway", "answers": [answer, ...]}   queues answers
#   {"op": "plan", "set": {...}}            changes plan members
# An answer is {"status", "headers": {...}, "body": text or JSON, "delay_ms"}.
# A dispatch sent by "send" goes to the newest session (held when it has no connection) or, while
# there is none, to the newest connection.
# Plan members (all optional): invites (the invites answer), heartbeat_interval (41250), ack (true), ready (true), token (any
# token is taken when missing), early_wait (0.05 s), after_ready (dispatches sent after READY,
# numbered on), resume_refused (false), rest ({route: [answer, ...]}), deleted_channels (channel
# ids whose message posts answer 404 "Unknown Channel", code 10003, as Discord does once a
# channel is deleted).
import asyncio, http.server, itertools, json, os, ssl, sys, threading, time
import websockets
import websockets.legacy.server
import standin_http

folder, cert, key = sys.argv[1:4]
plan = json.load(open(sys.argv[4])) if len(sys.argv) > 4 else {}
os.makedirs(os.path.join(folder, "cmd"), exist_ok=True)
log_path = os.path.join(folder, "log.jsonl")
lock = threading.Lock()  # the REST server's threads and the gateway's loop share the log and the queues
rest_queue = {route: list(answers) for route, answers in plan.get("rest", {}).items()}
connections = {}
voice_connections = {}
udp = {"sock": None, "peer": None}
conn_ids = itertools.count(1)
sessions = {}  # session id -> Session, in the order they began
ports = {}
# Close codes after which Discord starts a new session rather than resume the old one.
SESSION_ENDING_CLOSES = {4001, 4003, 4004, 4005, 4007, 4009, 4010, 4011, 4012, 4013, 4014}


def log(record):
    with lock, open(log_path, "a") as f:
        f.write(json.dumps(record) + "\n")


def setting(name, default):
    return plan.get(name, default)


def tls():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx


# --- REST ---------------------------------------------------------------------------------------

def default_answer(method, path, body):
    parts = path.strip("/").split("/")
    if method == "GET" and len(parts) == 3 and parts[0] == "api" and parts[2] == "gateway":
        return {"status": 200, "body": {"url": "wss://127.0.0.1:%d" % ports["gateway"]}}
    if method == "POST" and len(parts) == 5 and parts[0] == "api" and parts[2] == "channels" and parts[4] == "messages":
        if parts[3] in setting("deleted_channels", []):
            return {"status": 404, "body": {"message": "Unknown Channel", "code": 10003}}
        try:
            posted = json.loads(body)
        except ValueError:
            return {"status": 400, "body": {"message": "400: Bad Request", "code": 50109}}
        return {"status": 200, "body": {"id": str(int(time.time() * 1000)), "channel_id": parts[3],
                                        "content": posted.get("content", ""), "nonce": posted.get("nonce")}}
    if method == "GET" and len(parts) == 5 and parts[0] == "api" and parts[2] == "guilds" and parts[4] == "invites":
        return {"status": 200, "body": setting("invites", [{"code": "standin", "guild": {"id": parts[3]}}])}
    if method == "POST" and parts[0] == "api" and parts[2:] == ["users", "@me", "channels"]:
        try:
            recipient = json.loads(body)["recipient_id"]
        except (ValueError, KeyError, TypeError):
            return {"status": 400, "body": {"message": "400: Bad Request", "code": 50035}}
        return {"status": 200, "body": {"id": "dm-%s" % recipient, "type": 1,
                                        "recipients": [{"id": recipient, "username": "member"}]}}
    return {"status": 404, "body": {"message": "404: Not Found", "code": 0}}


class Rest(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self):
        n = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(n).decode("utf-8", "replace") if n else ""
        path, _, query = self.path.partition("?")
        method = self.command
        log({"kind": "rest", "method": method, "path": path, "query": query, "body": body,
             "headers": {k.lower(): v for k, v in self.headers.items()}})
        with lock:
            queued = rest_queue.get(method + " " + path)
            answer = queued.pop(0) if queued else default_answer(method, path, body)
        if answer.get("delay_ms"):
            time.sleep(answer["delay_ms"] / 1000.0)
        data = answer.get("body", "")
        data = (data if isinstance(data, str) else json.dumps(data)).encode()
        self.send_response(answer["status"])
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for name, value in answer.get("headers", {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)
        log({"kind": "answered", "method": method, "path": path, "status": answer["status"], "body": body})

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = answer


# --- Gateway ------------------------------------------------------------------------------------

class Protocol(websockets.legacy.server.WebSocketServerProtocol):
    listener = "gateway"

    async def process_request(self, path, request_headers):
        # The upgrade is held back a moment: whatever the bot sends meanwhile came before the 101.
        await asyncio.sleep(setting("early_wait", 0.05))
        self.conn = next(conn_ids)
        self.early = len(self.reader._buffer)
        log({"kind": "upgrade", "conn": self.conn, "listener": self.listener, "path": path, "early_bytes": self.early,
             "headers": {k.lower(): v for k, v in request_headers.raw_items()}})
        return None


class ResumeProtocol(Protocol):
    listener = "resume"


class Session:
    def __init__(self, sid, token):
        self.id = sid
        self.token = token
        self.seq = 0
        self.events = []      # every dispatch of the session, numbered, for replays
        self.conn = None      # the connection its dispatches go to now
        self.live = True

    def number(self, frame):
        if isinstance(frame.get("s"), int):
            self.seq = frame["s"]
        else:
            self.seq += 1
            frame = dict(frame, s=self.seq)
        self.events.append(frame)
        return frame

    def end(self):
        self.live = False
        log({"kind": "session_ended", "session": self.id})


def newest_session():
    live = [s for s in sessions.values() if s.live]
    return live[-1] if live else None


class Connection:
    def __init__(self, ws):
        self.ws = ws
        self.seq = 0
        self.closing = False
        self.session = None
        self.reconnect_asked = False

    async def send(self, frame, replayed=False):
        if isinstance(frame, dict) and frame.get("op") == 0 and not replayed:
            if self.session is not None:
                frame = self.session.number(frame)
            elif frame.get("s") is None:
                self.seq += 1
                frame = dict(frame, s=self.seq)
            elif isinstance(frame.get("s"), int):
                self.seq = frame["s"]
        elif isinstance(frame, dict) and frame.get("op") == 7:
            # Discord holds what follows for the resume it asked for.
            self.reconnect_asked = True
        elif isinstance(frame, dict) and frame.get("op") == 9 and not frame.get("d") and self.session is not None:
            self.session.end()
        record = {"kind": "sent", "conn": self.ws.conn, "data": frame}
        if replayed:
            record["replayed"] = True
        log(record)
        await self.ws.send(json.dumps(frame))

    async def close(self, code, reason=""):
        self.closing = True
        if self.session is not None and code in SESSION_ENDING_CLOSES:
            self.session.end()
        await self.ws.close(code=code, reason=reason)


async def say(frame):
    # A dispatch from a command: to the newest session's connection, held while it has none.
    session = newest_session()
    if session is None:
        if not connections:
            return "no connection"
        await connections[max(connections)].send(frame)
        return None
    conn = session.conn
    if conn is None or conn.reconnect_asked or conn.closing:
        held = session.number(dict(frame))
        log({"kind": "held", "session": session.id, "data": held})
        return None
    await conn.send(frame)
    return None


def ready_frame(conn, data):
    session = Session("session-%d" % conn.ws.conn, data.get("token"))
    sessions[session.id] = session
    conn.session = session
    session.conn = conn
    return {"op": 0, "t": "READY", "d": {
        "v": 10, "session_id": session.id, "resume_gateway_url": "wss://127.0.0.1:%d" % ports["resume"],
        "user": {"id": "100000000000000001", "username": "chirpbot", "discriminator": "0", "bot": True},
        "guilds": [], "application": {"id": "100000000000000002", "flags": 0}}}


async def resume(conn, d):
    session = sessions.get(d.get("session_id")) if isinstance(d, dict) else None
    seq = d.get("seq") if isinstance(d, dict) else None
    if (setting("resume_refused", False) or session is None or not session.live or session.token != d.get("token")
            or not isinstance(seq, int) or seq > session.seq):
        if session is not None and session.token == d.get("token"):
            session.end()
        await conn.send({"op": 9, "d": False})
        return
    # The connection takes the session over; what is said during the replay is held and replayed
    # too, so that everything arrives in order.
    if session.conn is not None and session.conn is not conn:
        session.conn.session = None
    session.conn = None
    conn.session = session
    replayed = 0
    i = 0
    while i < len(session.events):
        frame = session.events[i]
        i += 1
        if frame["s"] > seq:
            replayed += 1
            await conn.send(frame, replayed=True)
    session.conn = conn
    log({"kind": "resumed", "conn": conn.ws.conn, "session": session.id, "seq": seq, "replayed": replayed})
    await conn.send({"op": 0, "t": "RESUMED", "d": {}})


async def gateway(ws, path=None):
    conn = Connection(ws)
    connections[ws.conn] = conn
    try:
        await conn.send({"op": 10, "d": {"heartbeat_interval": setting("heartbeat_interval", 41250)}})
        async for text in ws:
            try:
                data = json.loads(text)
            except ValueError:
                log({"kind": "frame", "conn": ws.conn, "text": text})
                continue
            log({"kind": "frame", "conn": ws.conn, "data": data})
            op = data.get("op") if isinstance(data, dict) else None
            d = data.get("d") if isinstance(data, dict) else None
            if op == 1 and setting("ack", True):
                await conn.send({"op": 11})
            elif op == 2:
                expected = setting("token", None)
                if expected is not None and (not isinstance(d, dict) or d.get("token") != expected):
                    await conn.close(4004, "Authentication failed.")
                elif setting("ready", True):
                    await conn.send(ready_frame(conn, d))
                    for frame in setting("after_ready", []):
                        await conn.send(dict(frame))
            elif op == 4 and isinstance(d, dict):
                await conn.send({"op": 0, "t": "VOICE_STATE_UPDATE", "d": {
                    "guild_id": d.get("guild_id"), "channel_id": d.get("channel_id"),
                    "user_id": "100000000000000001", "session_id": "voice-session-%d" % conn.ws.conn,
                    "self_mute": d.get("self_mute"), "self_deaf": d.get("self_deaf")}})
                if d.get("channel_id") is not None:
                    await conn.send({"op": 0, "t": "VOICE_SERVER_UPDATE", "d": {
                        "token": "voice-token", "guild_id": d.get("guild_id"),
                        "endpoint": "127.0.0.1:%d" % ports["voice"]}})
            elif op == 6:
                await resume(conn, d)
    except websockets.ConnectionClosed:
        pass
    finally:
        log({"kind": "closed", "conn": ws.conn, "code": ws.close_code, "by": "standin" if conn.closing else "bot"})
        connections.pop(ws.conn, None)
        session = conn.session
        if session is not None and session.conn is conn:
            session.conn = None
            # A normal closure from the bot ends the session; any other end keeps it for a resume.
            if not conn.closing and ws.close_code in (1000, 1001):
                session.end()


# --- Voice --------------------------------------------------------------------------------------

class VoiceConnection:
    def __init__(self, ws):
        self.ws = ws
        self.seq = 0

    async def send(self, frame):
        if frame.get("op") in (2, 4):
            self.seq += 1
            frame = dict(frame, seq=self.seq)
        log({"kind": "voice_sent", "data": frame})
        await self.ws.send(json.dumps(frame))


async def voice_gateway(ws, path=None):
    conn = VoiceConnection(ws)
    key = next(conn_ids)
    voice_connections[key] = conn
    log({"kind": "voice_open", "conn": key, "path": getattr(ws, "path", path)})
    try:
        await conn.send({"op": 8, "d": {"v": 8, "heartbeat_interval": setting("voice_heartbeat_interval", 41250)}})
        async for text in ws:
            try:
                data = json.loads(text)
            except ValueError:
                continue
            log({"kind": "voice_frame", "data": data})
            op, d = data.get("op"), data.get("d") or {}
            if op == 0 and setting("voice_close_on_identify", None):
                await ws.close(code=int(setting("voice_close_on_identify", 4017)), reason="refused by the stand-in")
            elif op == 0:
                await conn.send({"op": 2, "d": {"ssrc": 42, "ip": "127.0.0.1", "port": ports["udp"],
                                                "modes": setting("voice_modes", [
                                                    "aead_aes256_gcm_rtpsize", "aead_xchacha20_poly1305_rtpsize"]),
                                                "heartbeat_interval": 1}})
            elif op == 3:
                await conn.send({"op": 6, "d": {"t": d.get("t")}})
            elif op == 1:
                mode = setting("voice_mode_answer", (d.get("data") or {}).get("mode"))
                secret = list(range(32))
                if setting("voice_key_text", False):
                    secret = "k" * 32
                await conn.send({"op": 4, "d": {"mode": mode, "secret_key": secret}})
    except websockets.ConnectionClosed:
        pass
    finally:
        log({"kind": "voice_closed", "conn": key})
        voice_connections.pop(key, None)


class UdpServer(asyncio.DatagramProtocol):
    def connection_made(self, transport):
        udp["sock"] = transport

    def datagram_received(self, data, addr):
        udp["peer"] = addr
        log({"kind": "udp", "hex": data.hex(), "from": addr[1]})
        if len(data) == 74 and data[:4] == b"\x00\x01\x00\x46" and setting("udp_answer", True):
            address = b"203.0.113.7".ljust(64, b"\x00")
            udp["sock"].sendto(b"\x00\x02\x00\x46" + data[4:8] + address + (50000).to_bytes(2, "big"), addr)


# --- Commands -----------------------------------------------------------------------------------

async def run_command(cmd):
    op = cmd.get("op")
    if op == "send" and cmd.get("voice"):
        if not voice_connections:
            return "no voice connection"
        await voice_connections[max(voice_connections)].send(cmd["frame"])
    elif op == "close" and cmd.get("voice"):
        if not voice_connections:
            return "no voice connection"
        newest = voice_connections[max(voice_connections)]
        await newest.ws.close(code=cmd.get("code", 1000), reason=cmd.get("reason", ""))
    elif op == "udp":
        if udp["peer"] is None:
            return "no datagram seen"
        udp["sock"].sendto(bytes.fromhex(cmd["hex"]), udp["peer"])
    elif op == "ack":
        plan["ack"] = bool(cmd.get("value", True))
    elif op == "send" and "conn" not in cmd and isinstance(cmd.get("frame"), dict) and cmd["frame"].get("op") == 0:
        return await say(cmd["frame"])
    elif op == "send" and "conn" not in cmd and isinstance(cmd.get("frames"), list):
        for frame in cmd["frames"]:
            failed = await say(frame)
            if failed:
                return failed
    elif op == "drop":
        if not connections:
            return "no connection"
        newest = connections[max(connections)]
        newest.closing = True
        newest.ws.transport.abort()
    else:
        handled, error = await standin_http.shared_command(
            cmd, plan, connections, lambda c, frame: c.send(frame), lambda c, code, reason: c.close(code, reason),
            rest_queue, "rest", lock)
        return error if handled else "unknown command"
    return None


async def main():
    rest = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Rest)
    rest.daemon_threads = True
    rest.socket = tls().wrap_socket(rest.socket, server_side=True)
    threading.Thread(target=rest.serve_forever, daemon=True).start()
    gw = await websockets.serve(gateway, "127.0.0.1", 0, ssl=tls(), create_protocol=Protocol,
                                compression=None, max_size=None, ping_interval=None)
    resume_gw = await websockets.serve(gateway, "127.0.0.1", 0, ssl=tls(), create_protocol=ResumeProtocol,
                                       compression=None, max_size=None, ping_interval=None)
    voice = await websockets.serve(voice_gateway, "127.0.0.1", 0, ssl=tls(), compression=None, max_size=None,
                                   ping_interval=None)
    loop = asyncio.get_running_loop()
    udp_transport, _ = await loop.create_datagram_endpoint(UdpServer, local_addr=("127.0.0.1", 0))
    ports["voice"] = list(voice.sockets)[0].getsockname()[1]
    ports["udp"] = udp_transport.get_extra_info("sockname")[1]
    ports["rest"] = rest.server_address[1]
    ports["gateway"] = list(gw.sockets)[0].getsockname()[1]
    ports["resume"] = list(resume_gw.sockets)[0].getsockname()[1]
    with open(os.path.join(folder, "ports.json.part"), "w") as f:
        json.dump(ports, f)
    os.rename(os.path.join(folder, "ports.json.part"), os.path.join(folder, "ports.json"))
    await standin_http.run_commands(folder, run_command, log)


asyncio.run(main())
