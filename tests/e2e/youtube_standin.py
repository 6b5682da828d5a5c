# A stand-in for Google's sign-in and the YouTube Data API as the chat bot meets them, over TLS
# with the caller's certificate (one HTTPS port):
#   - GET /o/oauth2/auth: the streamer agrees at once; the browser goes back to redirect_uri with a
#     code and the state;
#   - POST /o/oauth2/token: answers the code exchange the way Google does without offline access
#     (an access token "yt-e2e-access" for 3599 s, no refresh token), or, after
#     /control/tokens, with offline access: access tokens "yt-e2e-access-<n>" that live the
#     seconds asked for and the refresh token "yt-e2e-refresh", which the refresh
#     (grant_type=refresh_token) takes until it is revoked ("invalid_grant", 400); while the
#     exchange is held (see below) the answer waits;
#   - the Data API under /youtube/v3 takes only a bearer token it issued, unexpired and not
#     revoked (else 401 as Google answers); while the quota is used up every call is 403
#     "quotaExceeded". The channel has a scheduled broadcast listed before its live one "vid1"
#     with the chat "chat1": mine=true lists both, broadcastStatus=active the live one alone, each
#     cut to maxResults. A chat's first page (no pageToken) is its recent history: a "!hello"
#     of the viewer "UColdie" published an hour ago; the later pages hand out the viewer lines
#     queued with /control/say, each once; the bot's chat lines (POST liveChat/messages) are
#     taken; the viewer count, subscribers and calendars answer empty; a video looked up by id
#     with its snippet (part=snippet,...) is a music video titled "Song <id>";
#   - POST /control/say (JSON body {"author", "name", "text"}) queues a viewer's chat line; a
#     list of them is handed out on one page, in the order given, and one with "malformed": true
#     is a textMessageEvent without its textMessageDetails;
#     with ?then=chat-ended the page that hands them out also holds the chat's "chatEndedEvent"
#     (every later poll answers 403 "liveChatEnded"); with ?then=broadcast-ended the broadcast
#     ends as that page goes (listed complete, held broadcasts answers let go, later polls 403
#     "liveChatEnded");
#     POST /control/hold-token?on=1|0 holds or releases the code exchange's answer;
#     POST /control/hold-broadcasts?on=1|0 holds or releases the answers of liveBroadcasts;
#     POST /control/tokens?lifetime=<s> makes the token endpoint grant offline access with
#     tokens of that lifetime; POST /control/revoke revokes every access token handed out
#     (with &refresh=1 the refresh token too); POST /control/quota?on=1|0 uses the quota up or
#     gives it back; POST /control/broadcast?state=none|live|chat-ended: "none" ends the live
#     broadcast (it is no longer active, and its chat answers 403 "liveChatEnded"), "live" starts
#     a new one with a chat of its own ("vid<n>", "chat<n>"), "second" lists a second live
#     broadcast ("vid<n+1>", "chat<n+1>") first while the first stays live, and, when the
#     broadcasts' answers are held, lets them go with the answer of the next chat page that hands
#     out lines; "chat-ended" ends the live chat
#     while YouTube still lists its broadcast live: the next page of that chat holds its
#     "chatEndedEvent", every later poll answers 403 "liveChatEnded"; "chat-gone" answers every
#     later poll of the live chat 403 "liveChatEnded" while its broadcast is still listed live;
#     POST /control/oversize?bytes=N: the next chat page after the history is answered once with
#     a body of N bytes (its Content-Length) that hands out nothing, the page after it as usual;
#     POST /control/chat-refused?reason=liveChatDisabled|forbidden|liveChatNotFound|none: every
#     poll of a live chat is refused as the Data API documents it (403 "liveChatDisabled", 403
#     "forbidden", 404 "liveChatNotFound") while its broadcast stays listed live; "none" answers
#     the polls again.
# Every request is one JSON line in <log> (method, path with query, body).
import asyncio, json, ssl, sys, time, urllib.parse

import standin_http

port = int(sys.argv[1])
cert, key, ready, log = sys.argv[2:6]

ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)

pending = []            # chat lines not yet handed out
counts = {"item": 0, "page": 0, "sent": 0}
token_held = asyncio.Event()
token_held.set()        # set: answers go out
broadcasts_held = asyncio.Event()
broadcasts_held.set()   # set: answers go out
# The token endpoint's grants: access token -> end (time.time()), revoked ones gone; None: the
# default answer without offline access.
tokens = {"yt-e2e-access": float("inf")}
grant = {"lifetime": None, "refresh_valid": True, "quota": False}
# The live broadcast: its number (ids "vid<n>" and "chat<n>"), whether it is on, and the chats
# that ended (True: the end is still to be handed out in a page).
broadcast = {"n": 1, "live": True}
# The size of the next chat page's oversized answer (0: none).
oversize = {"bytes": 0}
# Why the live chat's polls are refused (None: they are answered).
chat_refusal = {"reason": None}
CHAT_REFUSALS = {
    "liveChatDisabled": (403, "Live chat is not enabled for the specified broadcast."),
    "forbidden": (403, "You do not have the permissions required to retrieve messages for the specified live chat."),
    "liveChatNotFound": (404, "The live chat that you are trying to retrieve cannot be found."),
}
ended = {}
HOUR_AGO = time.strftime("%Y-%m-%dT%H:%M:%S.000000Z", time.gmtime(time.time() - 3600))


def issue():
    counts["token"] = counts.get("token", 0) + 1
    token = "yt-e2e-access-%d" % counts["token"]
    tokens[token] = time.time() + grant["lifetime"]
    return {"access_token": token, "expires_in": grant["lifetime"], "token_type": "Bearer",
            "scope": "https://www.googleapis.com/auth/youtube"}


def refused(headers):
    auth = headers.get("authorization", "")
    token = auth[7:] if auth.startswith("Bearer ") else ""
    return tokens.get(token, 0) <= time.time()


def google_error(code, reason, message):
    return json.dumps({"error": {"code": code, "message": message,
                                 "errors": [{"message": message, "domain": "global", "reason": reason}]}})


def append(text):
    with open(log, "a") as f:
        f.write(text + "\n")


def chat_item(n, author, name, text, published=None):
    return {"kind": "youtube#liveChatMessage", "id": "m%d" % n,
            "snippet": {"type": "textMessageEvent", "liveChatId": "chat1",
                        "publishedAt": published or time.strftime("%Y-%m-%dT%H:%M:%S.000000Z", time.gmtime()),
                        "textMessageDetails": {"messageText": text}},
            "authorDetails": {"channelId": author, "displayName": name, "isVerified": False,
                              "isChatOwner": False, "isChatModerator": False,
                              "profileImageUrl": "https://yt3.example/%s.png" % author}}


def record(method, target, headers, body):
    if method == "ERROR":  # a peer that went away: nothing to answer
        append(json.dumps({"error": target}))
        return
    append(json.dumps({"method": method, "path": target, "body": body}))


async def answer(method, target, headers, body):
    url = urllib.parse.urlparse(target)
    path, query = url.path, urllib.parse.parse_qs(url.query)
    if method == "GET" and path == "/o/oauth2/auth":
        target = query["redirect_uri"][0] + "?" + urllib.parse.urlencode(
            {"code": "4/e2e-youtube-code", "scope": query.get("scope", [""])[0], "state": query["state"][0]})
        return 302, "", [("Location", target)]
    if method == "POST" and path == "/o/oauth2/token":
        await token_held.wait()
        form = urllib.parse.parse_qs(body)
        if grant["lifetime"] is None:
            return 200, json.dumps({"access_token": "yt-e2e-access", "expires_in": 3599, "token_type": "Bearer",
                                    "scope": "https://www.googleapis.com/auth/youtube"}), []
        if form.get("grant_type", [""])[0] == "refresh_token":
            if form.get("refresh_token", [""])[0] != "yt-e2e-refresh" or not grant["refresh_valid"]:
                return 400, json.dumps({"error": "invalid_grant", "error_description": "Token has been expired or revoked."}), []
            return 200, json.dumps(issue()), []
        grant["refresh_valid"] = True
        return 200, json.dumps(dict(issue(), refresh_token="yt-e2e-refresh")), []
    if method == "POST" and path == "/control/tokens":
        grant["lifetime"] = int(query.get("lifetime", ["3599"])[0])
        return 200, "{}", []
    if method == "POST" and path == "/control/revoke":
        for token in tokens:
            tokens[token] = 0
        if query.get("refresh", ["0"])[0] == "1":
            grant["refresh_valid"] = False
        return 200, "{}", []
    if method == "POST" and path == "/control/quota":
        grant["quota"] = query.get("on", ["1"])[0] == "1"
        return 200, "{}", []
    if method == "POST" and path == "/control/broadcast":
        state = query.get("state", ["live"])[0]
        chat = "chat%d" % broadcast["n"]
        if state == "none" and broadcast["live"]:
            broadcast["live"] = False
            ended.setdefault(chat, False)
        elif state == "live" and (not broadcast["live"] or chat in ended):
            broadcast["n"] += 1
            broadcast["live"] = True
        elif state == "second" and broadcast["live"]:
            broadcast["second"] = True
            broadcast["release_with_page"] = True
        elif state == "chat-ended" and broadcast["live"]:
            ended.setdefault(chat, True)
        elif state == "chat-gone" and broadcast["live"]:
            ended.setdefault(chat, False)
        return 200, "{}", []
    if method == "POST" and path == "/control/oversize":
        oversize["bytes"] = int(query.get("bytes", ["0"])[0])
        return 200, "{}", []
    if method == "POST" and path == "/control/chat-refused":
        reason = query.get("reason", ["none"])[0]
        chat_refusal["reason"] = reason if reason in CHAT_REFUSALS else None
        return 200, "{}", []
    if method == "POST" and path in ("/control/hold-token", "/control/hold-broadcasts"):
        held = token_held if path == "/control/hold-token" else broadcasts_held
        if query.get("on", ["1"])[0] == "1":
            held.clear()
        else:
            held.set()
        return 200, "{}", []
    if method == "POST" and path == "/control/say":
        line = json.loads(body)
        pending.append(line if isinstance(line, list) else [line])
        if query.get("then"):
            broadcast["with_page"] = query["then"][0]
        return 200, "{}", []
    if path.startswith("/youtube/v3/") and refused(headers):
        return 401, google_error(401, "authError", "Request had invalid authentication credentials."), []
    if path.startswith("/youtube/v3/") and grant["quota"]:
        return 403, google_error(403, "quotaExceeded", "The request cannot be completed because you have exceeded your quota."), []
    if method == "GET" and path == "/youtube/v3/liveBroadcasts":
        await broadcasts_held.wait()
        broadcasts = [{"id": "vid0", "snippet": {"liveChatId": "chat0", "title": "next week"},
                       "status": {"lifeCycleStatus": "ready"}}]
        n = broadcast["n"]
        broadcasts.append({"id": "vid%d" % n, "snippet": {"liveChatId": "chat%d" % n, "title": "e2e"},
                           "status": {"lifeCycleStatus": "live" if broadcast["live"] else "complete"}})
        if broadcast.get("second"):
            broadcasts.insert(0, {"id": "vid%d" % (n + 1), "snippet": {"liveChatId": "chat%d" % (n + 1),
                                                                        "title": "second"},
                                  "status": {"lifeCycleStatus": "live"}})
        # Google takes exactly one of the filters mine, id and broadcastStatus.
        filters = [f for f in ("mine", "id", "broadcastStatus") if f in query]
        if len(filters) != 1:
            return 400, google_error(400, "incompatibleParameters", "Incompatible parameters."), []
        if "broadcastStatus" in query:
            wanted = query["broadcastStatus"][0]
            broadcasts = [b for b in broadcasts if wanted == "all" or
                          (wanted == "active" and b["status"]["lifeCycleStatus"] in ("live", "testing")) or
                          (wanted == "upcoming" and b["status"]["lifeCycleStatus"] in ("created", "ready"))]
        return 200, json.dumps({"items": broadcasts[:int(query.get("maxResults", ["5"])[0])]}), []
    if method == "GET" and path == "/youtube/v3/liveChat/messages":
        counts["page"] += 1
        chat = query.get("liveChatId", [""])[0]
        if ended.get(chat) is False:
            return 403, google_error(403, "liveChatEnded", "The live chat is no longer live."), []
        if chat_refusal["reason"] is not None:
            code, message = CHAT_REFUSALS[chat_refusal["reason"]]
            return code, google_error(code, chat_refusal["reason"], message), []
        if "pageToken" not in query:
            # The first request of a chat returns its recent history.
            old = chat_item(0, "UColdie", "Oldie", "!hello", HOUR_AGO)
            old["id"] = "history%d" % counts["page"]
            return 200, json.dumps({"nextPageToken": "p%d" % counts["page"], "pollingIntervalMillis": 1000,
                                    "pageInfo": {"totalResults": 1}, "items": [old]}), []
        if oversize["bytes"]:
            n, oversize["bytes"] = oversize["bytes"], 0
            filler = json.dumps({"nextPageToken": "too-large", "items": []})
            return 200, filler[:-1] + ', "padding": "' + "x" * (n - len(filler) - 15) + '"}', []
        if pending and broadcast.pop("release_with_page", False):
            broadcasts_held.set()
        then = broadcast.pop("with_page", None) if pending else None
        if then == "chat-ended":
            ended.setdefault(chat, True)
        elif then == "broadcast-ended":
            # The broadcast is over as this page goes: listed complete by the answers held until
            # now, its chat ended for the polls after.
            broadcast["live"] = False
            ended.setdefault(chat, False)
            broadcasts_held.set()
        # Newest first, as the plugin reads a page; the lines queued together keep their order.
        items = []
        while pending:
            made = []
            for line in pending.pop(0):
                counts["item"] += 1
                item = chat_item(counts["item"], line["author"], line["name"], line["text"])
                if line.get("malformed"):
                    del item["snippet"]["textMessageDetails"]
                made.append(item)
            items = made + items
        if ended.get(chat):
            # The chat's last page: its end after the lines said before it (so first of the page).
            ended[chat] = False
            counts["item"] += 1
            items.insert(0, {"kind": "youtube#liveChatMessage", "id": "m%d" % counts["item"],
                             "snippet": {"type": "chatEndedEvent", "liveChatId": chat, "hasDisplayContent": False,
                                         "publishedAt": time.strftime("%Y-%m-%dT%H:%M:%S.000000Z", time.gmtime())},
                             "authorDetails": {"channelId": "UCstreamer", "displayName": "Streamer",
                                               "isVerified": False, "isChatOwner": True, "isChatModerator": False}})
        return 200, json.dumps({"nextPageToken": "p%d" % counts["page"], "pollingIntervalMillis": 1000,
                                "pageInfo": {"totalResults": len(items)}, "items": items}), []
    if method == "POST" and path == "/youtube/v3/liveChat/messages":
        counts["sent"] += 1
        return 200, json.dumps({"kind": "youtube#liveChatMessage", "id": "bot%d" % counts["sent"]}), []
    if method == "GET" and path == "/youtube/v3/videos" and "snippet" in query.get("part", [""])[0]:
        video = query.get("id", [""])[0]
        return 200, json.dumps({"items": [{"id": video, "snippet": {"title": "Song " + video, "categoryId": "10"},
                                           "statistics": {"viewCount": "7", "likeCount": "3"}}]}), []
    if method == "GET" and path == "/youtube/v3/videos":
        return 200, json.dumps({"items": [{"liveStreamingDetails": {"concurrentViewers": "3"}}]}), []
    if method == "GET" and (path == "/youtube/v3/subscriptions" or path.endswith("/calendarList")):
        return 200, json.dumps({"items": []}), []
    return 404, "{}", []


async def main():
    server = await asyncio.start_server(standin_http.serve(answer, record), "127.0.0.1", port, ssl=ctx)
    standin_http.announce(ready, server.sockets[0].getsockname()[1])
    async with server:
        await server.serve_forever()


asyncio.run(main())
