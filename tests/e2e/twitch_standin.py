# Stand-ins for Twitch as the chat bot meets it, over TLS with the caller's certificate:
#   - an HTTPS service for the identity service and the API, which keeps its connections as
#     Twitch's does (HTTP/1.1, no Connection field): GET /oauth2/authorize sends the
#     browser back to its redirect_uri with a code and the state; POST /oauth2/token answers fresh
#     tokens; GET /helix/users answers the token's own account (the plan's "account", default
#     "chirpbot") without parameters and any login or id asked for (ids from the plan's "users",
#     others made up; a login that is not one, "#chan" say, gets 400 as Twitch answers it); the
#     moderation, whisper and chat-settings calls (POST and DELETE
#     /helix/moderation/bans, POST /helix/whispers, PATCH /helix/chat/settings, DELETE
#     /helix/moderation/chat) answer as Twitch does (403 "The user in moderator_id is not one of
#     the broadcaster's moderators." while the bot is no moderator of the channel, as are the
#     chatters); anything else under /helix/ answers {"data":[]}. Every request is one JSON line
#     in <http_log> (method, path with query, body, Accept). The calls under /helix/ draw on
#     Twitch's rate-limit bucket: the plan's "bucket" points a minute (800 by default, as Twitch
#     gives a user token), refilled continuously, one point a call; every answer carries
#     Ratelimit-Limit, Ratelimit-Remaining and Ratelimit-Reset (when the bucket is full again,
#     seconds since 1970), and a call that finds it empty is answered 429. Each of these answers
#     is one JSON line in <http_log>.helix (method, path with query, status, the points left, the
#     time in seconds since 1970). The tokens behave as Twitch's: the code exchange answers "e2e-access" (a new one
#     once that was revoked), a refresh a new access token "e2e-access-N" (or 400 "Invalid
#     refresh token" while refreshes are refused); GET /oauth2/validate ("Authorization: OAuth
#     <token>") answers the token's client_id, login, scopes, user_id and expires_in, or 401 for a
#     revoked token; POST /oauth2/revoke (form member "token") revokes one.
#     POST /control/chat-closed?seconds=N closes the chat port for N seconds (with &drop=1 the
#     bot's connection as well); POST /control/chat-silent makes the bot's connection silent (no
#     line, no answer to PING, what the bot sends still logged); POST /control/revoke revokes
#     every access token issued so far (with &drop=1 the bot's connection is closed too); POST
#     /control/refresh?answer=refuse|ok refuses refreshes or takes them again (the plan's
#     "refresh": "refuse" starts so); POST /control/moderator?on=0|1 takes the bot's moderator
#     role in the channel away or gives it back (the plan's "moderator": false starts without);
#     POST /control/continue lets a plan waiting at a "continue" step go on; POST
#     /control/joins?n=N&prefix=p makes N viewers <p><i> arrive at once (JOIN lines on the bot's
#     connection, a raid) whatever the plan is doing; POST /control/say?nick=n&text=t sends one
#     line of viewer n with every tag Twitch sends (with &arrival=1 after n's JOIN, in one write);
#     POST
#     /control/throttle?seconds=N answers every call under /helix/ 429 for N seconds (none left,
#     full again when they are over), as when another app of the same account has emptied the
#     bucket; POST /control/scope?missing=1&status=401|403 makes the token lack the moderation
#     scopes (the moderation calls are answered with that status and "Missing scope:
#     moderator:manage:banned_users", as Twitch does; the plan's "missing_scope": status starts
#     so), missing=0 grants them again; POST /control/token-hold holds the token requests from then
#     on (as the plan's "hold_token": true does from the start) until POST /control/token-release
#     lets them have their answers ("-- token request held" goes to <irc_log> as each arrives);
#   - a scripted chat (IRC) server: it answers the login, the capability requests and the join as
#     Twitch does (a login with a revoked token gets "NOTICE * :Login authentication failed" and
#     the connection closed; a channel is a login's room, "#" and the login in lower case: a JOIN
#     of another spelling is answered but joins a room where nobody chats, so the plan never
#     runs there), writes every line the bot sends to <irc_log> (and "-- closed" when the bot
#     closes the connection), and once the bot has joined runs the plan. A JOIN of a room the
#     plan's "refuse_join" lists is refused as Twitch refuses a suspended channel (a NOTICE
#     msg_channel_suspended, no echo). The number of the bot's chat connections open goes to
#     <irc_log>.open, one line each time it changes.
# Plans (JSON file):
#   {"lines": [{"send": line, "expect": text} or {"say": text, "from": nick, "expect": text} or
#              {"send": line, "expect_start": text} (the first reply that begins with text) or
#              {"drop": N} or {"revoke": true} or {"continue": true} or
#              {"stream": [line, ...], "gap_ms": G}, ...]}
#                     each line is sent once the reply the one before expects has arrived (a step
#                     with "expect" but no "send" only awaits its reply; "say" sends a viewer's
#                     line with every tag Twitch sends today, the broadcaster's badge on the
#                     line of the channel's own account); every
#                     reply (text after the channel) goes to <out> as a JSON list. "drop" closes
#                     the bot's connection and the chat port for N seconds and waits for the bot
#                     to join again ("-- dropped" and "-- rejoined after S s" go to <irc_log>);
#                     "revoke" revokes the access tokens issued so far, closes the bot's
#                     connection and waits for it to join again ("-- revoked", "-- rejoined
#                     after S s"); "continue" waits for POST /control/continue; "stream" sends
#                     its lines in turn, one every G ms (1 by default), until the bot's
#                     connection closes.
#   {"bench": {"viewers": K, "passes": [[N, W], ...], "warmup": true}}
#                     per pass N "!hello" lines from K viewers, at most W awaiting their reply
#                     (the warm-up: each viewer's first line, one at a time); a pass [N, 0, R]
#                     sends its N lines at R lines a second whatever the replies (open loop); the
#                     figures go to <out> as JSON.
#   {"raid": {"hello_from": nick, "steps": [{"join": N, "prefix": p} or {"names": N, "prefix": p,
#             "per_line": M}, ...]}}
#                     per step N viewers <p><i> arrive at once (JOIN lines, or names lists of at
#                     most M names and 512 bytes a line, and their end line), then <hello_from>
#                     says "!hello": the seconds to write the arrivals and from the "!hello" to
#                     its reply go to <out> as JSON after each step ({"steps": [...], "done": k});
#                     each step waits for POST /control/continue (the first one after the first
#                     "!hello" is answered).
#   {"chatter": {"viewers": K, "say": text, "acked": file}}
#                     K viewers <nick>0..K-1 chat without pause, each sending its next line once
#                     the bot's reply that starts with "/me <nick> " came: "say" with "{nick}" and
#                     "{n}" (a number never used before) filled in; a list of texts is said in
#                     turn (the one at n modulo its length). Each line the bot replied to
#                     is appended to "acked" as it comes, before the bot's next line is read;
#                     the bot's connection closing ("-- closed") forgets the lines awaiting a
#                     reply, and the chatter goes on with the next join (a restarted bot).
#                     With "give_up": S, a line unanswered for S seconds is forgotten and its
#                     viewer says the next.
# A client that asks for the capability list ("CAP LS") gets Twitch's, and its joins are answered
# with the room's state as well.
# With --selfbot the server is also given a client of its own that answers "Hello <nick>!" at
# once: the harness's own cost, measured the same way.
import asyncio, json, math, os, re, ssl, sys, time, urllib.parse

import standin_http

args = [a for a in sys.argv[1:] if not a.startswith("--")]
selfbot = "--selfbot" in sys.argv
irc_port, http_port = int(args[0]), int(args[1])
cert, key, ready, irc_log, http_log, plan_file, out_file = args[2:9]
plan = json.load(open(plan_file))
# How long a reply may take; a test against a slower (sanitizer) build gives --reply-wait=SECONDS.
REPLY_WAIT = next((float(a.split("=", 1)[1]) for a in sys.argv[1:] if a.startswith("--reply-wait=")), 120.0)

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

account = plan.get("account", "chirpbot")
user_ids = dict(plan.get("users", {}))
# Whether the bot's account is one of the channel's moderators.
roles = {"moderator": plan.get("moderator", True)}
# The status the moderation calls are refused with while the token lacks their scope (0: granted).
scope = {"missing": int(plan.get("missing_scope", 0))}


def user_id(login):
    if login not in user_ids:
        user_ids[login] = str(70000 + len(user_ids))
    return user_ids[login]


def user(login):
    return {"id": user_id(login), "login": login, "display_name": login, "created_at": "2020-02-02T02:02:02Z"}


def helix(method, path, query, body):
    if method == "GET" and path == "/helix/users":
        if not query:
            return 200, json.dumps({"data": [user(account)]})
        logins = query.get("login", [])
        if any(not re.fullmatch(r"[A-Za-z0-9_]{1,25}", l) for l in logins):
            return 400, json.dumps({"error": "Bad Request", "status": 400,
                                    "message": "Invalid login names, emails or IDs in request"})
        by_id = {v: k for k, v in user_ids.items()}
        logins += [by_id[i] for i in query.get("id", []) if i in by_id]
        return 200, json.dumps({"data": [user(l.lower()) for l in logins]})
    if path in ("/helix/moderation/bans", "/helix/chat/settings", "/helix/moderation/chat", "/helix/whispers"):
        # Twitch takes these only as the account the token belongs to.
        acting = query.get("moderator_id", query.get("from_user_id", [None]))[0]
        if acting != user_id(account):
            return 403, json.dumps({"status": 403, "message": "The ID in moderator_id must match the user ID "
                                                             "found in the request's OAuth token."})
    if path in ("/helix/moderation/bans", "/helix/chat/settings", "/helix/moderation/chat") and scope["missing"]:
        return scope["missing"], json.dumps({"error": "Unauthorized" if scope["missing"] == 401 else "Forbidden",
                                             "status": scope["missing"],
                                             "message": "Missing scope: moderator:manage:banned_users"})
    if path in ("/helix/moderation/bans", "/helix/chat/settings", "/helix/moderation/chat", "/helix/chat/chatters"):
        # The broadcaster moderates their own channel; anyone else only as one of its moderators.
        if not roles["moderator"] and query.get("moderator_id", [None])[0] != query.get("broadcaster_id", [""])[0]:
            return 403, json.dumps({"error": "Forbidden", "status": 403,
                                    "message": "The user in moderator_id is not one of the broadcaster's moderators."})
    if path in ("/helix/moderation/bans", "/helix/chat/settings", "/helix/moderation/chat", "/helix/whispers"):
        if method == "POST" and path == "/helix/moderation/bans":
            data = json.loads(body or "{}").get("data", {})
            return 200, json.dumps({"data": [{"broadcaster_id": query.get("broadcaster_id", [""])[0],
                                              "moderator_id": user_id(account), "user_id": data.get("user_id"),
                                              "created_at": "2023-02-18T00:00:00Z", "end_time": None}]})
        if method == "PATCH" and path == "/helix/chat/settings":
            return 200, json.dumps({"data": [json.loads(body or "{}")]})
        if method in ("DELETE", "POST"):
            return 204, ""
    if method == "GET" and path == "/helix/streams" and plan.get("live"):
        # "live": the channel's stream is on.
        return 200, json.dumps({"data": [{"type": "live", "viewer_count": 3, "started_at": "2026-01-01T00:00:00Z",
                                          "user_login": account}]})
    if path.startswith("/helix/"):
        return 200, '{"data":[]}'
    return 404, '{"status":404}'


# Twitch's rate-limit bucket for the calls under /helix/: `limit` points a minute, refilled
# continuously up to `limit`; starts full.
bucket = {"limit": float(plan.get("bucket", 800)), "points": float(plan.get("bucket", 800)), "at": time.time(),
          "throttled_until": 0.0}


def take_point():
    # (allowed, points left, reset time) for one call now.
    now = time.time()
    limit = bucket["limit"]
    if now < bucket["throttled_until"]:
        return False, 0, int(math.ceil(bucket["throttled_until"]))
    bucket["points"] = min(limit, bucket["points"] + (now - bucket["at"]) * limit / 60.0)
    bucket["at"] = now
    allowed = bucket["points"] >= 1.0
    if allowed:
        bucket["points"] -= 1.0
    reset = now + (limit - bucket["points"]) * 60.0 / limit
    return allowed, int(math.floor(bucket["points"])), int(math.ceil(reset))


def throttle(seconds):
    now = time.time()
    bucket["throttled_until"] = now + seconds
    # What was used meanwhile by someone else: the bucket is full once the throttle is over.
    bucket["points"] = bucket["limit"] - seconds * bucket["limit"] / 60.0
    bucket["at"] = now


# The tokens issued and revoked, and whether refreshes are refused.
tokens = {"issued": [], "revoked": set(), "refuse_refresh": plan.get("refresh") == "refuse"}


def issue_access():
    token = "e2e-access" if "e2e-access" not in tokens["issued"] else "e2e-access-%d" % (len(tokens["issued"]) + 1)
    tokens["issued"].append(token)
    return token


def token_answer(body):
    form = urllib.parse.parse_qs(body)
    if form.get("grant_type", [""])[0] == "refresh_token" and tokens["refuse_refresh"]:
        return 400, json.dumps({"status": 400, "message": "Invalid refresh token"})
    return 200, json.dumps({"access_token": issue_access(), "refresh_token": "e2e-refresh", "expires_in": 14400,
                            "scope": ["chat:read", "chat:edit"], "token_type": "bearer"})


def revoke_all():
    tokens["revoked"].update(tokens["issued"])


def record_http(method, target, headers, body):
    if method == "ERROR":  # a peer that went away: nothing to answer
        append(http_log, json.dumps({"error": target}))
        return
    append(http_log, json.dumps({"method": method, "path": target, "body": body, "accept": headers.get("accept", "")}))


async def answer_http(method, target, headers, body):
    url = urllib.parse.urlparse(target)
    path, query = url.path, urllib.parse.parse_qs(url.query)
    if method == "GET" and path == "/oauth2/authorize":
        # The streamer agrees at once: back to the bot's page with a code and the state it sent.
        target = query.get("redirect_uri", [""])[0]
        back = urllib.parse.urlencode({"code": "e2e-code", "scope": " ".join(query.get("scope", [""])),
                                       "state": query.get("state", [""])[0]})
        return 302, "", [("Location", target + ("&" if "?" in target else "?") + back)]
    if method == "POST" and path == "/oauth2/token":
        if token_hold["on"]:
            append(irc_log, "-- token request held")
            await token_release.wait()
        code, text = token_answer(body)
        return code, text, []
    if method == "POST" and path == "/oauth2/revoke":
        tokens["revoked"].add(urllib.parse.parse_qs(body).get("token", [""])[0])
        return 200, "", []
    if method == "GET" and path == "/oauth2/validate":
        token = headers.get("authorization", "")[len("OAuth "):]
        if token in tokens["revoked"]:
            return 401, json.dumps({"status": 401, "message": "invalid access token"}), []
        return 200, json.dumps({"client_id": "e2e-client", "login": account, "scopes": ["chat:read", "chat:edit"],
                                "user_id": user_id(account), "expires_in": 14000}), []
    if method == "POST" and path == "/control/revoke":
        revoke_all()
        append(irc_log, "-- tokens revoked")
        if query.get("drop") and chat_state["chat"] is not None:
            chat_state["chat"].writer.close()
        return 200, "{}", []
    if method == "POST" and path == "/control/moderator":
        roles["moderator"] = query.get("on", ["1"])[0] == "1"
        return 200, "{}", []
    if method == "POST" and path == "/control/scope":
        scope["missing"] = int(query.get("status", ["401"])[0]) if query.get("missing", ["1"])[0] == "1" else 0
        return 200, "{}", []
    if method == "POST" and path == "/control/refresh":
        tokens["refuse_refresh"] = query.get("answer", ["ok"])[0] == "refuse"
        return 200, "{}", []
    if method == "POST" and path == "/control/chat-silent":
        if chat_state["chat"] is not None:
            chat_state["chat"].silent = True
        append(irc_log, "-- silent")
        return 200, "{}", []
    if method == "POST" and path == "/control/token-hold":
        token_hold["on"] = True
        token_release.clear()
        return 200, "{}", []
    if method == "POST" and path == "/control/token-release":
        token_hold["on"] = False
        token_release.set()
        return 200, "{}", []
    if method == "POST" and path == "/control/continue":
        go_on.set()
        return 200, "{}", []
    if method == "POST" and path == "/control/say":
        chat = chat_state["chat"]
        if chat is None or chat.closed:
            return 409, "{}", []
        line = full_viewer_line(query["nick"][0], chat.channel, query["text"][0])
        if query.get("arrival"):
            # The viewer's JOIN in the same write: one read holding an arrival and the line.
            nick = query["nick"][0]
            line = ":%s!%s@%s.tmi.twitch.tv JOIN %s\r\n%s" % (nick, nick, nick, chat.channel, line)
        chat.send(line)
        return 200, "{}", []
    if method == "POST" and path == "/control/joins":
        chat = chat_state["chat"]
        if chat is None or chat.closed:
            return 409, "{}", []
        prefix = query.get("prefix", ["raider"])[0]
        for i in range(int(query["n"][0])):
            nick = "%s%d" % (prefix, i)
            chat.send(":%s!%s@%s.tmi.twitch.tv JOIN %s" % (nick, nick, nick, chat.channel))
        append(irc_log, "-- %s joins sent" % query["n"][0])
        return 200, "{}", []
    if method == "POST" and path == "/control/throttle":
        throttle(float(query["seconds"][0]))
        return 200, "{}", []
    if method == "POST" and path == "/control/chat-closed":
        close_chat(float(query["seconds"][0]))
        if query.get("drop") and chat_state["chat"] is not None:
            chat_state["chat"].writer.close()
        return 200, "{}", []
    if not path.startswith("/helix/"):
        code, text = helix(method, path, query, body)
        return code, text, []
    allowed, left, reset = take_point()
    if allowed:
        code, text = helix(method, path, query, body)
    else:
        code, text = 429, json.dumps({"error": "Too Many Requests", "status": 429, "message": "Too Many Requests"})
    append(http_log + ".helix", json.dumps({"method": method, "path": target, "status": code, "remaining": left,
                                            "at": round(time.time(), 3)}))
    return code, text, [("Ratelimit-Limit", str(int(bucket["limit"]))), ("Ratelimit-Remaining", str(left)),
                        ("Ratelimit-Reset", str(reset))]


# --- Chat server --------------------------------------------------------------------------------

class Chat:
    def __init__(self, writer):
        self.writer = writer
        self.replies = asyncio.Queue()
        self.channel = None
        self.lists_caps = False
        self.silent = False
        # A chatter plan's lines awaiting the bot's reply, by nick.
        self.pending = {}
        self.closed = False

    def send(self, line):
        if not self.silent:
            self.writer.write((line + "\r\n").encode())


def viewer_line(nick, channel, text):
    tags = "@badge-info=;badges=;color=#1E90FF;display-name=%s;emotes=;first-msg=0;mod=0;subscriber=0;" \
           "turbo=0;user-type=" % nick
    return "%s :%s!%s@%s.tmi.twitch.tv PRIVMSG %s :%s" % (tags, nick, nick, nick, channel, text)


def full_viewer_line(nick, channel, text):
    # Every tag Twitch sends with a viewer's line today; the channel's own account carries the
    # broadcaster's badge in its own room, and "room-id" is the id of the room's account.
    own = nick == channel.lstrip("#")
    tags = ("@badge-info=%s;badges=%s;client-nonce=%s;color=#8A2BE2;"
            "display-name=%s;emotes=;first-msg=0;flags=;id=%s;mod=0;returning-chatter=0;room-id=%s;"
            "subscriber=%d;tmi-sent-ts=%d;turbo=0;user-id=%s;user-type=;vip=0"
            % ("" if own else "subscriber/14", "broadcaster/1" if own else "subscriber/12,premium/1", "c" * 32,
               nick, "0f3a" * 9, user_id(channel.lstrip("#")), 0 if own else 1, int(time.time() * 1000),
               user_id(nick)))
    return "%s :%s!%s@%s.tmi.twitch.tv PRIVMSG %s :%s" % (tags, nick, nick, nick, channel, text)


async def next_reply(chat):
    return await asyncio.wait_for(chat.replies.get(), REPLY_WAIT)


def write_out(value):
    with open(out_file + ".part", "w") as f:
        json.dump(value, f)
    os.rename(out_file + ".part", out_file)


async def await_reply(chat, expected, seen, start=None):
    # Replies before the awaited one (the bot's greeting) are kept but not waited for. With
    # `start`, the awaited reply is the first that begins so.
    while True:
        _, text = await next_reply(chat)
        seen.append(text)
        if text == expected or (start is not None and text.startswith(start)):
            return


# The chat connection the bot holds now, and what a "drop" waits for.
chat_state = {"chat": None, "dropped_at": None, "rejoined": None, "started": False}
irc_server = None
go_on = asyncio.Event()
token_release = asyncio.Event()
token_hold = {"on": plan.get("hold_token", False)}
open_chats = [0]


def count_open(change):
    open_chats[0] += change
    append(irc_log + ".open", "%d" % open_chats[0])


async def open_chat_port():
    global irc_server, irc_port
    irc_server = await asyncio.start_server(irc_client, "127.0.0.1", irc_port, ssl=server_ctx)
    # Given 0, the port the system chose; a reopened chat port is the same one.
    irc_port = irc_server.sockets[0].getsockname()[1]


def close_chat(seconds):
    # Connects are refused while the port is closed, as with a chat server that is down; it is
    # closed before this returns.
    irc_server.close()
    append(irc_log, "-- chat port closed for %g s" % seconds)

    async def reopen():
        await asyncio.sleep(seconds)
        await open_chat_port()
        append(irc_log, "-- chat port open")
    spawn(reopen())


async def run_lines(first):
    seen = []
    try:
        for step in plan["lines"]:
            chat = chat_state["chat"] or first
            if "continue" in step:
                await go_on.wait()
                go_on.clear()
                continue
            if "drop" in step or "revoke" in step:
                chat_state["dropped_at"] = time.perf_counter()
                chat_state["rejoined"] = asyncio.Event()
                if "drop" in step:
                    append(irc_log, "-- dropped")
                    close_chat(float(step["drop"]))
                else:
                    revoke_all()
                    append(irc_log, "-- revoked")
                chat.writer.close()
                await asyncio.wait_for(chat_state["rejoined"].wait(), REPLY_WAIT)
                continue
            if "stream" in step:
                # The lines in turn, one every "gap_ms", until the bot's connection closes.
                lines, sent = step["stream"], 0
                while not chat.closed and sent < step.get("max", 100000):
                    chat.send(lines[sent % len(lines)])
                    sent += 1
                    try:
                        await chat.writer.drain()
                    except (ConnectionError, ssl.SSLError):
                        break
                    await asyncio.sleep(step.get("gap_ms", 1) / 1000.0)
                continue
            if "say" in step:
                chat.send(full_viewer_line(step["from"], chat.channel, step["say"]))
                await chat.writer.drain()
            # A step without "send" awaits what the bot says of its own accord.
            if "send" in step:
                chat.send(step["send"])
                await chat.writer.drain()
            await await_reply(chat, step.get("expect"), seen, step.get("expect_start"))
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
    passes += [("%d lines, window %d" % (p[0], p[1]), p[0], p[1], 0) if p[1] > 0 else
               ("%d lines at %d/s" % (p[0], p[2]), p[0], p[0], p[2]) for p in b["passes"]]
    for name, n, window, rate in [p if len(p) == 4 else p + (0,) for p in passes]:
        sent = {}
        latencies = []
        mismatched = 0
        lost = 0
        others = 0
        slots = asyncio.Semaphore(window)
        order = asyncio.Queue()

        async def sender():
            begin = time.perf_counter()
            for i in range(n):
                await slots.acquire()
                if rate > 0:
                    # Open loop: each line at its own time, late ones at once.
                    wait = begin + i / rate - time.perf_counter()
                    if wait > 0:
                        await asyncio.sleep(wait)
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


async def run_raid(chat):
    r = plan["raid"]
    hello_from = r.get("hello_from", "hello_viewer")

    async def hello():
        chat.send(viewer_line(hello_from, chat.channel, "!hello"))
        sent = time.perf_counter()
        await chat.writer.drain()
        while True:
            at, text = await next_reply(chat)
            if text == "Hello %s!" % hello_from:
                return at - sent

    first = await hello()  # the viewer's row is made before anything is measured
    steps = []
    write_out({"first_hello_s": round(first, 4), "steps": steps, "done": 0})
    for k, step in enumerate(r["steps"]):
        await go_on.wait()
        go_on.clear()
        start = time.perf_counter()
        prefix = step.get("prefix", "raider%d_" % k)
        if "join" in step:
            n = step["join"]
            for i in range(n):
                nick = "%s%d" % (prefix, i)
                chat.send(":%s!%s@%s.tmi.twitch.tv JOIN %s" % (nick, nick, nick, chat.channel))
                if i % 1000 == 999:
                    await chat.writer.drain()
        else:
            n = step["names"]
            per = step.get("per_line", 100)
            # As a server sends them: at most M names a line, and no line past IRC's 512 bytes
            # (CR LF included), which a client may cut.
            head = ":bot.tmi.twitch.tv 353 bot = %s :" % chat.channel
            lines = 0
            i = 0
            while i < n:
                names = []
                size = len(head) + 2
                while i < n and len(names) < per:
                    name = "%s%d" % (prefix, i)
                    extra = len(name) + (1 if names else 0)
                    if names and size + extra > 512:
                        break
                    names.append(name)
                    size += extra
                    i += 1
                chat.send(head + " ".join(names))
                lines += 1
                if lines % 20 == 0:
                    await chat.writer.drain()
            chat.send(":bot.tmi.twitch.tv 366 bot %s :End of /NAMES list" % chat.channel)
        await chat.writer.drain()
        written = time.perf_counter() - start
        try:
            reply = await hello()
        except asyncio.TimeoutError:
            reply = None
        steps.append({"kind": "join" if "join" in step else "names", "viewers": n, "write_s": round(written, 3),
                      "hello_reply_s": round(reply, 4) if reply is not None else None})
        write_out({"first_hello_s": round(first, 4), "steps": steps, "done": k + 1})


# Wakes the chatter when a reply came or the bot joined again.
chatter_wake = asyncio.Event()


async def run_chatter():
    c = plan["chatter"]
    nicks = ["%s%d" % (c.get("prefix", "chatter"), i) for i in range(c["viewers"])]
    give_up = c.get("give_up")
    sent_at = {}
    n = 0
    while True:
        chatter_wake.clear()
        chat = chat_state["chat"]
        if chat is not None and not chat.closed:
            now = time.perf_counter()
            for nick in nicks:
                # A line the bot never answered is forgotten after "give_up" seconds.
                if give_up is not None and nick in chat.pending and now - sent_at.get(nick, now) > give_up:
                    del chat.pending[nick]
                if nick not in chat.pending:
                    n += 1
                    says = c["say"] if isinstance(c["say"], list) else [c["say"]]
                    text = says[n % len(says)].replace("{nick}", nick).replace("{n}", str(n))
                    chat.pending[nick] = text
                    sent_at[nick] = now
                    chat.send(full_viewer_line(nick, chat.channel, text))
            try:
                await chat.writer.drain()
            except (ConnectionError, OSError):
                pass
        if give_up is None:
            await chatter_wake.wait()
        else:
            try:
                await asyncio.wait_for(chatter_wake.wait(), give_up / 4.0)
            except asyncio.TimeoutError:
                pass


def chatter_reply(chat, text):
    # "/me <nick> ..." acknowledges that viewer's line; it is noted before the next line is read.
    if "chatter" not in plan or not text.startswith("/me "):
        return
    nick = text[4:].split(" ", 1)[0]
    line = chat.pending.pop(nick, None)
    if line is not None:
        append(plan["chatter"]["acked"], line)
        chatter_wake.set()


async def irc_client(reader, writer):
    # Counted open until the session ends, however it ends.
    count_open(1)
    try:
        await irc_session(reader, writer)
    finally:
        count_open(-1)


async def irc_session(reader, writer):
    chat = Chat(writer)
    nick = "bot"
    token = ""
    while True:
        try:
            raw = await reader.readline()
        except (ConnectionError, ssl.SSLError):
            raw = b""  # a killed bot's connection may end in a reset
        if not raw:
            chat.closed = True
            append(irc_log, "-- closed")
            break
        at = time.perf_counter()
        line = raw.decode("utf-8", "replace").rstrip("\r\n")
        append(irc_log, line)
        if chat.silent:
            continue
        if line.startswith("PASS oauth:"):
            token = line[len("PASS oauth:"):]
        elif line.startswith("NICK ") and token in tokens["revoked"]:
            chat.send(":tmi.twitch.tv NOTICE * :Login authentication failed")
            await writer.drain()
            append(irc_log, "-- login refused")
            break
        elif line.startswith("NICK "):
            nick = line[5:]
            for number, text in ((1, "Welcome, GLHF!"), (2, "Your host is tmi.twitch.tv"),
                                 (3, "This server is rather new"), (4, "-"), (375, "-"),
                                 (372, "You are in a maze of twisty passages, all alike."), (376, ">")):
                chat.send(":tmi.twitch.tv %03d %s :%s" % (number, nick, text))
        elif line.startswith("PING "):
            chat.send(":tmi.twitch.tv PONG tmi.twitch.tv " + line[5:])
        elif line.startswith("CAP LS"):
            chat.lists_caps = True
            chat.send(":tmi.twitch.tv CAP * LS :twitch.tv/tags twitch.tv/commands twitch.tv/membership")
        elif line.startswith("CAP REQ :"):
            chat.send(":tmi.twitch.tv CAP * ACK :" + line[9:])
        elif line.startswith("JOIN ") and line[5:] in plan.get("refuse_join", []):
            chat.send("@msg-id=msg_channel_suspended :tmi.twitch.tv NOTICE %s :This channel does not exist or has "
                      "been suspended." % line[5:])
            append(irc_log, "-- join of %s refused" % line[5:])
        elif line.startswith("JOIN "):
            channel = line[5:]
            host = "%s!%s@%s.tmi.twitch.tv" % (nick, nick, nick)
            chat.send(":%s JOIN %s" % (host, channel))
            chat.send(":%s.tmi.twitch.tv 353 %s = %s :%s" % (nick, nick, channel, nick))
            chat.send(":%s.tmi.twitch.tv 366 %s %s :End of /NAMES list" % (nick, nick, channel))
            if channel != channel.lower():
                # No login's room: nobody ever chats there.
                append(irc_log, "-- %s is nobody's room" % channel)
                await writer.drain()
                continue
            chat.channel = channel
            if chat.lists_caps:
                chat.send("@emote-only=0;followers-only=-1;r9k=0;room-id=70001;slow=0;subs-only=0 "
                          ":tmi.twitch.tv ROOMSTATE %s" % chat.channel)
            chat_state["chat"] = chat
            if chat_state["dropped_at"] is not None:
                append(irc_log, "-- rejoined after %.1f s" % (time.perf_counter() - chat_state["dropped_at"]))
                chat_state["dropped_at"] = None
                chat_state["rejoined"].set()
            # The plan runs once, from the first join on; after a reconnect it goes on.
            chatter_wake.set()
            if not chat_state["started"]:
                chat_state["started"] = True
                spawn(run_chatter() if "chatter" in plan else run_bench(chat) if "bench" in plan else
                      run_raid(chat) if "raid" in plan else run_lines(chat))
        elif line.startswith("PRIVMSG "):
            _, rest = line.split(" ", 1)
            target, _, text = rest.partition(" :")
            chat.replies.put_nowait((at, text))
            chatter_reply(chat, text)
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
    await open_chat_port()
    http = await asyncio.start_server(standin_http.serve(answer_http, record_http), "127.0.0.1",
                                      http_port, ssl=server_ctx)
    standin_http.announce(ready, irc_port, http.sockets[0].getsockname()[1])
    if selfbot:
        spawn(self_bot())
    async with http:
        await http.serve_forever()


asyncio.run(main())
