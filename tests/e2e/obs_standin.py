# A stand-in for OBS Studio's websocket server (obs-websocket, protocol version 5, as OBS 30
# speaks it), plain ws:// on 127.0.0.1 (python3-websockets):
#   - Hello on every connection (rpcVersion 1); with a password, an authentication challenge with
#     a fresh salt and challenge (or the plan's);
#   - Identify checked: rpcVersion 1, and the authentication
#     base64(sha256(base64(sha256(password + salt)) + challenge)); a wrong or missing one closes
#     with 4009; then Identified;
#   - the requests the bot uses answered with requestStatus {result, code[, comment]} (and a
#     scripted failure when the plan says so), with the events OBS pushes after a change;
#   - events pushed, frames sent and the connection closed on command.
#
# Usage: obs_standin.py <folder> [plan.json]
# <folder>/ready holds the port once it listens (standin_http.announce). Everything seen and done
# is one JSON line in <folder>/log.jsonl:
#   {"kind": "upgrade", "conn", "headers": {lower-case name: value}}
#   {"kind": "frame", "conn", "data"} (or "text" when it is no JSON)   a frame the bot sent
#   {"kind": "sent", "conn", "data"}                                    a frame sent to the bot
#   {"kind": "closed", "conn", "code", "by": "bot" | "standin"}
#   {"kind": "done", "command": file name[, "error"]}
# Commands: JSON files dropped into <folder>/cmd/ (written elsewhere and renamed in), run in name
# order, on the newest connection:
#   {"op": "event", "type": "...", "data": {...}}   an Event (op 5)
#   {"op": "send", "frame": {...}} or {"op": "send", "text": "..."}
#   {"op": "flood", "count": n, "size": bytes}       n events of about that size, as fast as it can
#   {"op": "close", "code": 1001}
#   {"op": "plan", "set": {...}}                     changes plan members
# Plan members (all optional): password (none: no authentication), salt, challenge (fresh ones
# when missing), scenes (["Scene"]), scene (the first scene), transitions (["Cut", "Fade"]),
# fail ({requestType: number of requests to refuse}), streaming, recording (false), port (0: one the
# system picks; an OBS started again is given its old one). SetCurrentProgramScene refuses a scene
# OBS does not have with code 600, as OBS does.
import asyncio, base64, hashlib, itertools, json, os, secrets, sys
import websockets
import standin_http

folder = sys.argv[1]
plan = json.load(open(sys.argv[2])) if len(sys.argv) > 2 else {}
os.makedirs(os.path.join(folder, "cmd"), exist_ok=True)
log_path = os.path.join(folder, "log.jsonl")
connections = {}
conn_ids = itertools.count(1)
state = {"scene": plan.get("scene", (plan.get("scenes") or ["Scene"])[0]),
         "streaming": bool(plan.get("streaming", False)), "recording": bool(plan.get("recording", False)),
         "transition": (plan.get("transitions") or ["Cut", "Fade"])[0]}


def log(record):
    with open(log_path, "a") as f:
        f.write(json.dumps(record) + "\n")


def b64sha(text):
    return base64.b64encode(hashlib.sha256(text.encode()).digest()).decode()


def expected_auth(password, salt, challenge):
    return b64sha(b64sha(password + salt) + challenge)


class Connection:
    def __init__(self, ws):
        self.ws = ws
        self.id = next(conn_ids)
        self.closing = False
        self.auth = None

    async def send(self, frame, quiet=False):
        if not quiet:
            log({"kind": "sent", "conn": self.id, "data": frame})
        await self.ws.send(json.dumps(frame))

    async def event(self, kind, data):
        frame = {"op": 5, "d": {"eventType": kind, "eventIntent": 1}}
        if data is not None:
            frame["d"]["eventData"] = data
        await self.send(frame)

    async def close(self, code, reason=""):
        self.closing = True
        await self.ws.close(code=code, reason=reason)


def status(ok, code=100, comment=None):
    s = {"result": ok, "code": code}
    if comment:
        s["comment"] = comment
    return s


async def answer(conn, d):
    kind = d.get("requestType")
    fail = plan.setdefault("fail", {})
    if fail.get(kind, 0) > 0:
        fail[kind] -= 1
        return status(False, 500, "scripted failure"), None, []
    scenes = plan.get("scenes") or ["Scene"]
    transitions = plan.get("transitions") or ["Cut", "Fade"]
    data = d.get("requestData") or {}
    events = []
    if kind == "GetVersion":
        return status(True), {"obsVersion": "30.0.2", "obsWebSocketVersion": "5.3.4", "rpcVersion": 1,
                              "availableRequests": [], "supportedImageFormats": ["png"],
                              "platform": "debian", "platformDescription": "Debian GNU/Linux 12"}, events
    if kind == "GetStreamStatus":
        return status(True), {"outputActive": state["streaming"], "outputReconnecting": False,
                              "outputTimecode": "00:01:02.345" if state["streaming"] else "00:00:00.000",
                              "outputDuration": 62345 if state["streaming"] else 0, "outputCongestion": 0,
                              "outputBytes": 0, "outputSkippedFrames": 0, "outputTotalFrames": 0}, events
    if kind in ("StartStream", "StopStream", "StartRecord", "StopRecord"):
        key = "streaming" if "Stream" in kind else "recording"
        want = kind.startswith("Start")
        if state[key] == want:
            return status(False, 500 if want else 501, "output already %s" % ("active" if want else "inactive")), None, []
        state[key] = want
        name = "StreamStateChanged" if key == "streaming" else "RecordStateChanged"
        events.append((name, {"outputActive": want, "outputState": "OBS_WEBSOCKET_OUTPUT_STARTED" if want else
                              "OBS_WEBSOCKET_OUTPUT_STOPPED"}))
        return status(True), ({"outputPath": "/home/streamer/Videos/recording.mkv"} if kind == "StopRecord" else None), events
    if kind == "GetCurrentProgramScene":
        return status(True), {"currentProgramSceneName": state["scene"], "sceneName": state["scene"]}, events
    if kind == "GetSceneList":
        return status(True), {"currentProgramSceneName": state["scene"], "currentPreviewSceneName": None,
                              "scenes": [{"sceneIndex": i, "sceneName": n} for i, n in enumerate(scenes)]}, events
    if kind == "SetCurrentProgramScene":
        name = data.get("sceneName")
        if not isinstance(name, str):
            return status(False, 300, "Your request is missing a required field: sceneName"), None, []
        if name not in scenes:
            return status(False, 600, "No source was found by the name of `%s`." % name), None, []
        if name != state["scene"]:
            state["scene"] = name
            events.append(("CurrentProgramSceneChanged", {"sceneName": name}))
        return status(True), None, events
    if kind == "GetSceneTransitionList":
        return status(True), {"currentSceneTransitionName": state["transition"],
                              "currentSceneTransitionKind": "fade_transition",
                              "transitions": [{"transitionName": t, "transitionKind": t.lower() + "_transition",
                                               "transitionFixed": t == "Cut", "transitionConfigurable": False}
                                              for t in transitions]}, events
    if kind == "GetCurrentSceneTransition":
        return status(True), {"transitionName": state["transition"], "transitionKind": "fade_transition",
                              "transitionFixed": False, "transitionDuration": 300, "transitionConfigurable": False,
                              "transitionSettings": None}, events
    if kind == "SetCurrentSceneTransition":
        name = data.get("transitionName")
        if name not in transitions:
            return status(False, 600, "No transition was found by the name of `%s`." % name), None, []
        state["transition"] = name
        return status(True), None, events
    return status(False, 204, "Your request type is not valid."), None, []


async def server(ws, path=None):
    conn = Connection(ws)
    connections[conn.id] = conn
    log({"kind": "upgrade", "conn": conn.id,
         "headers": {k.lower(): v for k, v in ws.request_headers.raw_items()}})
    try:
        hello = {"obsWebSocketVersion": "5.3.4", "rpcVersion": 1}
        password = plan.get("password")
        if password is not None:
            conn.auth = {"salt": plan.get("salt") or secrets.token_urlsafe(24),
                         "challenge": plan.get("challenge") or secrets.token_urlsafe(24)}
            hello["authentication"] = dict(conn.auth)
        await conn.send({"op": 0, "d": hello})
        async for text in ws:
            try:
                data = json.loads(text)
            except ValueError:
                log({"kind": "frame", "conn": conn.id, "text": text})
                continue
            log({"kind": "frame", "conn": conn.id, "data": data})
            op = data.get("op") if isinstance(data, dict) else None
            d = data.get("d") if isinstance(data, dict) else None
            if not isinstance(d, dict):
                continue
            if op == 1:
                if d.get("rpcVersion") != 1:
                    await conn.close(4010, "RPC version not supported")
                elif conn.auth is not None and d.get("authentication") != expected_auth(
                        plan.get("password"), conn.auth["salt"], conn.auth["challenge"]):
                    await conn.close(4009, "Authentication failed.")
                else:
                    await conn.send({"op": 2, "d": {"negotiatedRpcVersion": 1}})
            elif op == 6:
                result, response, events = await answer(conn, d)
                reply = {"requestType": d.get("requestType"), "requestId": d.get("requestId"), "requestStatus": result}
                if response is not None:
                    reply["responseData"] = response
                await conn.send({"op": 7, "d": reply})
                for kind, data in events:
                    await conn.event(kind, data)
    except websockets.ConnectionClosed:
        pass
    finally:
        log({"kind": "closed", "conn": conn.id, "code": ws.close_code, "by": "standin" if conn.closing else "bot"})
        connections.pop(conn.id, None)


async def run_command(cmd):
    op = cmd.get("op")
    if op == "plan":
        plan.update(cmd.get("set", {}))
        return None
    target = connections[max(connections)] if connections else None
    if target is None:
        return "no connection"
    if op == "event":
        await target.event(cmd["type"], cmd.get("data"))
    elif op == "send":
        if "text" in cmd:
            log({"kind": "sent", "conn": target.id, "text": cmd["text"]})
            await target.ws.send(cmd["text"])
        else:
            await target.send(cmd["frame"])
    elif op == "flood":
        # Events of about `size` bytes, not logged one by one.
        base = {"op": 5, "d": {"eventType": "InputVolumeChanged", "eventIntent": 1,
                               "eventData": {"inputName": "", "inputVolumeMul": 0.5, "inputVolumeDb": -6.0}}}
        pad = max(0, cmd.get("size", 200) - len(json.dumps(base)))
        base["d"]["eventData"]["inputName"] = "m" * pad
        text = json.dumps(base)
        for _ in range(cmd.get("count", 1)):
            await target.ws.send(text)
        log({"kind": "flooded", "conn": target.id, "count": cmd.get("count", 1), "size": len(text)})
    elif op == "close":
        await target.close(cmd.get("code", 1001), cmd.get("reason", ""))
    else:
        return "unknown command"
    return None


async def main():
    ws = await websockets.serve(server, "127.0.0.1", int(plan.get("port", 0)), compression=None, max_size=None,
                                ping_interval=None)
    standin_http.announce(os.path.join(folder, "ready"), list(ws.sockets)[0].getsockname()[1])
    await standin_http.run_commands(folder, run_command, log)


asyncio.run(main())
