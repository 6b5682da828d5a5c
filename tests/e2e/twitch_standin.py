# Stand-ins for Twitch as the chat bot meets it, over TLS with the caller's certificate:
#   - an HTTPS service for the identity service and the API: POST /oauth2/token answers fresh
#     tokens, anything under /helix/ answers {"data":[]}; every request is one JSON line in <http_log>;
#   - a scripted chat (IRC) server: it answers the login, the capability requests and the join as
#     Twitch does, writes every line the bot sends to <irc_log> (and "-- closed" when the bot
#     closes the connection), and once the bot has joined runs the plan.
# Plans (JSON file):
#   {"lines": [{"send": line, "expect": text}, ...]}
#                     each line is sent once the reply the one before expects has arrived (a step
#                     without "send" only awaits its reply); every
#                     reply (text after the channel) goes to <out> as a JSON list.
#   {"bench": {"viewers": K, "passes": [[N, W], ...], "warmup": true}}
#                     per pass N "!hello" lines from K viewers, at most W awaiting their reply
#                     (the warm-up: each viewer's first line, one at a time); the figures go to
#                     <out> as JSON.
# With --selfbot the server is also given a client of its own that answers "Hello <nick>!" at
# once: the harness's own cost, measured the same way.
import asyncio, json, os, ssl, sys, time, urllib.parse

args = [a for a in sys.argv[1:] if not a.startswith("--")]
selfbot = "--selfbot" in sys.argv
irc_port, http_port = int(args[0]), int(args[1])
cert, key, ready, irc_log, http_log, plan_file, out_file = args[2:9]
plan = json.load(open(plan_file))
REPLY_WAIT = 120.0

server_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
server_ctx.load_cert_chain(cert, key)


# Running tasks are held here: the event loop keeps only weak references to them.
tasks = set()


def finished(task):
    tasks.discard(task)
    if not task.cancelled() and task.exception() is not None:
        print("task failed:", repr(task.exception()), file=sys.stderr, flush=True)


def spawn(coroutine):
    task = asyncio.ensure_future(coroutine)
    tasks.add(task)
    task.add_done_callback(finished)
    return task


def append(path, text):
    with open(path, "a") as f:
        f.write(text + "\n")


# --- HTTPS stand-in -----------------------------------------------------------------------------

async def http_client(reader, writer):
    try:
        head = await reader.readuntil(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        method, target = lines[0].split(" ")[0:2]
        headers = {}
        for h in lines[1:]:
            if ":" in h:
                k, v = h.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        n = int(headers.get("content-length", "0") or "0")
        body = (await reader.readexactly(n)).decode() if n else ""
        append(http_log, json.dumps({"method": method, "path": target, "body": body}))
        path = urllib.parse.urlparse(target).path
        if method == "POST" and path == "/oauth2/token":
            code, answer = 200, json.dumps({"access_token": "e2e-access", "refresh_token": "e2e-refresh",
                                            "expires_in": 14400, "scope": ["chat:read", "chat:edit"],
                                            "token_type": "bearer"})
        elif path.startswith("/helix/"):
            code, answer = 200, '{"data":[]}'
        else:
            code, answer = 404, '{"status":404}'
        data = answer.encode()
        writer.write(("HTTP/1.1 %d X\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                      "Connection: close\r\n\r\n" % (code, len(data))).encode() + data)
        await writer.drain()
    except Exception as e:  # a peer that went away: nothing to answer
        append(http_log, json.dumps({"error": str(e)}))
    finally:
        writer.close()


# --- Chat server --------------------------------------------------------------------------------

class Chat:
    def __init__(self, writer):
        self.writer = writer
        self.replies = asyncio.Queue()
        self.channel = None

    def send(self, line):
        self.writer.write((line + "\r\n").encode())


def viewer_line(nick, channel, text):
    tags = "@badge-info=;badges=;color=#1E90FF;display-name=%s;emotes=;first-msg=0;mod=0;subscriber=0;" \
           "turbo=0;user-type=" % nick
    return "%s :%s!%s@%s.tmi.twitch.tv PRIVMSG %s :%s" % (tags, nick, nick, nick, channel, text)


async def next_reply(chat):
    return await asyncio.wait_for(chat.replies.get(), REPLY_WAIT)


def write_out(value):
    with open(out_file + ".part", "w") as f:
        json.dump(value, f)
    os.rename(out_file + ".part", out_file)


async def await_reply(chat, expected, seen):
    # Replies before the awaited one (the bot's greeting) are kept but not waited for.
    while True:
        _, text = await next_reply(chat)
        seen.append(text)
        if text == expected:
            return


async def run_lines(chat):
    seen = []
    try:
        for step in plan["lines"]:
            # A step without "send" awaits what the bot says of its own accord.
            if "send" in step:
                chat.send(step["send"])
                await chat.writer.drain()
            await await_reply(chat, step["expect"], seen)
    except asyncio.TimeoutError:
        seen.append(None)
    write_out(seen)


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))]


async def run_bench(chat):
    b = plan["bench"]
    viewers = b["viewers"]
    results = {}
    # First words of each viewer (their rows are made), then the measured passes.
    chat.send(viewer_line("viewer0", chat.channel, "!hello"))
    await chat.writer.drain()
    await await_reply(chat, "Hello viewer0!", [])
    passes = [("warmup", viewers, 1)] if b.get("warmup", True) else []
    passes += [("%d lines, window %d" % (n, w), n, w) for n, w in b["passes"]]
    for name, n, window in passes:
        sent = {}
        latencies = []
        mismatched = 0
        lost = 0
        others = 0
        slots = asyncio.Semaphore(window)
        order = asyncio.Queue()

        async def sender():
            for i in range(n):
                await slots.acquire()
                nick = "viewer%d" % (i % viewers)
                sent[i] = time.perf_counter()
                await order.put((i, nick))
                chat.send(viewer_line(nick, chat.channel, "!hello"))
                await chat.writer.drain()

        task = spawn(sender())
        start = time.perf_counter()
        last = start
        for _ in range(n):
            i, nick = await order.get()
            try:
                at, text = await next_reply(chat)
                while not text.startswith("Hello "):  # the bot's own words (its greeting)
                    others += 1
                    at, text = await next_reply(chat)
            except asyncio.TimeoutError:
                lost = n - len(latencies)
                break
            if text != "Hello %s!" % nick:
                mismatched += 1
            latencies.append(at - sent[i])
            last = at
            slots.release()
        task.cancel()
        seconds = last - start
        results[name] = {"lines": n, "replies": len(latencies), "mismatched": mismatched, "lost": lost,
                         "other_lines": others,
                         "seconds": round(seconds, 3),
                         "replies_per_s": round(len(latencies) / seconds, 1) if seconds > 0 else 0,
                         "p50_ms": round(percentile(latencies, 50) * 1000, 3) if latencies else None,
                         "p99_ms": round(percentile(latencies, 99) * 1000, 3) if latencies else None}
    write_out(results)


async def irc_client(reader, writer):
    chat = Chat(writer)
    nick = "bot"
    started = False
    while True:
        raw = await reader.readline()
        if not raw:
            append(irc_log, "-- closed")
            break
        at = time.perf_counter()
        line = raw.decode("utf-8", "replace").rstrip("\r\n")
        append(irc_log, line)
        if line.startswith("NICK "):
            nick = line[5:]
            for number, text in ((1, "Welcome, GLHF!"), (2, "Your host is tmi.twitch.tv"),
                                 (3, "This server is rather new"), (4, "-"), (375, "-"),
                                 (372, "You are in a maze of twisty passages, all alike."), (376, ">")):
                chat.send(":tmi.twitch.tv %03d %s :%s" % (number, nick, text))
        elif line.startswith("CAP REQ :"):
            chat.send(":tmi.twitch.tv CAP * ACK :" + line[9:])
        elif line.startswith("JOIN "):
            chat.channel = line[5:]
            host = "%s!%s@%s.tmi.twitch.tv" % (nick, nick, nick)
            chat.send(":%s JOIN %s" % (host, chat.channel))
            chat.send(":%s.tmi.twitch.tv 353 %s = %s :%s" % (nick, nick, chat.channel, nick))
            chat.send(":%s.tmi.twitch.tv 366 %s %s :End of /NAMES list" % (nick, nick, chat.channel))
            if not started:
                started = True
                spawn(run_bench(chat) if "bench" in plan else run_lines(chat))
        elif line.startswith("PRIVMSG "):
            _, rest = line.split(" ", 1)
            target, _, text = rest.partition(" :")
            chat.replies.put_nowait((at, text))
        await writer.drain()
    writer.close()


# --- The harness's own bot (--selfbot) ----------------------------------------------------------

async def self_bot():
    ctx = ssl.create_default_context(cafile=args[9])
    reader, writer = await asyncio.open_connection("127.0.0.1", irc_port, ssl=ctx, server_hostname="localhost")
    for line in ("PASS oauth:self", "NICK selfbot", "CAP REQ :twitch.tv/membership", "CAP REQ :twitch.tv/commands",
                 "CAP REQ :twitch.tv/tags", "JOIN #chan"):
        writer.write((line + "\r\n").encode())
    await writer.drain()
    while True:
        raw = await reader.readline()
        if not raw:
            return
        line = raw.decode().rstrip("\r\n")
        if " PRIVMSG " in line and line.startswith("@"):
            prefix = line.split(" ", 2)[1]
            who = prefix[1:prefix.index("!")]
            channel = line.split(" PRIVMSG ", 1)[1].split(" ", 1)[0]
            writer.write(("PRIVMSG %s :Hello %s!\r\n" % (channel, who)).encode())
            await writer.drain()


async def main():
    irc = await asyncio.start_server(irc_client, "127.0.0.1", irc_port, ssl=server_ctx)
    http = await asyncio.start_server(http_client, "127.0.0.1", http_port, ssl=server_ctx)
    open(ready, "w").close()
    if selfbot:
        spawn(self_bot())
    async with irc, http:
        await asyncio.gather(irc.serve_forever(), http.serve_forever())


asyncio.run(main())
