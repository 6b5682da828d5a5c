# What the stand-ins share: announcing their ports, running the commands a test drops into their
# folder, reading one request from an asyncio stream and writing one JSON answer.
# `answer(method, target, headers, body)` is the stand-in's own: a coroutine giving
# (status, text, [(header, value), ...]); every request is first handed to `record`.
import asyncio
import contextlib
import json
import os


def announce(ready, *ports):
    # The stand-in is ready: the ports it bound (it is given 0 and takes what the system hands
    # out, so no parallel test can take a port between its choice and the bind) go into the file
    # `ready`, written aside and renamed, so that it is never read half-written.
    with open(ready + ".part", "w") as f:
        f.write(" ".join(str(p) for p in ports))
    os.rename(ready + ".part", ready)


async def run_commands(folder, run_command, log):
    # Runs the commands dropped into <folder>/cmd/ (JSON files written elsewhere and renamed in)
    # in name order, for ever: each is handed to `run_command` (a coroutine answering an error
    # text or None), then removed, and logged as {"kind": "done", "command": file name[, "error"]}.
    folder_cmd = os.path.join(folder, "cmd")
    os.makedirs(folder_cmd, exist_ok=True)
    while True:
        for name in sorted(n for n in os.listdir(folder_cmd) if n.endswith(".json")):
            path = os.path.join(folder_cmd, name)
            try:
                with open(path) as f:
                    error = await run_command(json.load(f))
            except Exception as e:
                error = repr(e)
            os.remove(path)
            record = {"kind": "done", "command": name}
            if error:
                record["error"] = error
            log(record)
        await asyncio.sleep(0.01)


async def shared_command(cmd, plan, connections, send, close, queued=None, queue_op=None, lock=None):
    # The commands the chat stand-ins have in common; answers (handled, error text or None), and
    # (False, None) for an op that is the stand-in's own.
    #   {"op": "plan", "set": {...}}                     changes plan members;
    #   {"op": "send", "frame": {...} or "text": "..."}  `send(connection, frame or text)`;
    #   {"op": "close", "code", "reason"}                `close(connection, code, reason)`;
    #     both to the connection "conn" of `connections` when given, else the newest;
    #   {"op": queue_op, "route": "GET /path", "answers": [...]}  queues answers for a route in
    #     `queued` (under `lock` when the answers are taken on other threads).
    op = cmd.get("op")
    if op == "plan":
        plan.update(cmd.get("set", {}))
    elif op in ("send", "close"):
        if "conn" in cmd:
            target = connections.get(cmd["conn"])
        else:
            target = connections[max(connections)] if connections else None
        if target is None:
            return True, "no connection"
        if op == "send":
            await send(target, cmd["frame"] if "frame" in cmd else cmd["text"])
        else:
            await close(target, cmd.get("code", 1000), cmd.get("reason", ""))
    elif queue_op is not None and op == queue_op:
        with lock if lock is not None else contextlib.nullcontext():
            queued.setdefault(cmd["route"], []).extend(cmd["answers"])
    else:
        return False, None
    return True, None


async def read_request(reader):
    # (method, target, headers with lower-case names, body); None when the peer has gone.
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except (asyncio.IncompleteReadError, ConnectionError):
        return None
    lines = head.decode("latin-1").split("\r\n")
    method, target = lines[0].split(" ")[0:2]
    headers = {}
    for h in lines[1:]:
        if ":" in h:
            k, v = h.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    n = int(headers.get("content-length", "0") or "0")
    body = (await reader.readexactly(n)).decode() if n else ""
    return method, target, headers, body


async def write_answer(writer, code, text, extra=(), keep_alive=True):
    data = text.encode()
    head = "HTTP/1.1 %d X\r\nContent-Type: application/json\r\nContent-Length: %d\r\n" % (code, len(data))
    for k, v in extra:
        head += "%s: %s\r\n" % (k, v)
    if not keep_alive:
        head += "Connection: close\r\n"
    writer.write((head + "\r\n").encode() + data)
    await writer.drain()


def serve(answer, record, keep_alive=True):
    # A client handler for asyncio.start_server: one request after another on a connection
    # (or one alone without keep_alive).
    async def client(reader, writer):
        try:
            while True:
                request = await read_request(reader)
                if request is None:
                    return
                record(*request)
                code, text, extra = await answer(*request)
                await write_answer(writer, code, text, extra, keep_alive)
                if not keep_alive:
                    return
        except Exception as e:  # a peer that went away: nothing to answer
            record("ERROR", str(e), {}, "")
        finally:
            writer.close()
    return client
