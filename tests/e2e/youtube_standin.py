# A stand-in for Google's sign-in and the YouTube Data API as the chat bot meets them, over TLS
# with the caller's certificate (one HTTPS port):
#   - GET /o/oauth2/auth: the streamer agrees at once; the browser goes back to redirect_uri with a
#     code and the state;
#   - POST /o/oauth2/token: answers the code exchange the way Google does without offline access
#     (an access token, no refresh token); while the exchange is held (see below) the answer waits;
#   - the Data API under /youtube/v3: the channel's latest broadcast is live with the chat "chat1";
#     chat pages hand out the viewer lines queued with /control/say, each once; the bot's chat
#     lines (POST liveChat/messages) are taken; the viewer count, subscribers and calendars
#     answer empty; a video looked up by id with its snippet (part=snippet,...) is a music video
#     titled "Song <id>";
#   - POST /control/say (JSON body {"author", "name", "text"}) queues a viewer's chat line;
#     POST /control/hold-token?on=1|0 holds or releases the code exchange's answer.
# Every request is one JSON line in <log> (method, path with query, body).
import asyncio, json, ssl, sys, urllib.parse

import standin_http

port = int(sys.argv[1])
cert, key, ready, log = sys.argv[2:6]

ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)

pending = []            # chat lines not yet handed out
counts = {"item": 0, "page": 0, "sent": 0}
token_held = asyncio.Event()
token_held.set()        # set: answers go out


def append(text):
    with open(log, "a") as f:
        f.write(text + "\n")


def chat_item(n, author, name, text):
    return {"kind": "youtube#liveChatMessage", "id": "m%d" % n,
            "snippet": {"type": "textMessageEvent", "liveChatId": "chat1",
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
        return 200, json.dumps({"access_token": "yt-e2e-access", "expires_in": 3599, "token_type": "Bearer",
                                "scope": "https://www.googleapis.com/auth/youtube"}), []
    if method == "POST" and path == "/control/hold-token":
        if query.get("on", ["1"])[0] == "1":
            token_held.clear()
        else:
            token_held.set()
        return 200, "{}", []
    if method == "POST" and path == "/control/say":
        line = json.loads(body)
        pending.append(line)
        return 200, "{}", []
    if method == "GET" and path == "/youtube/v3/liveBroadcasts":
        return 200, json.dumps({"items": [{"id": "vid1", "snippet": {"liveChatId": "chat1", "title": "e2e"},
                                           "status": {"lifeCycleStatus": "live"}}]}), []
    if method == "GET" and path == "/youtube/v3/liveChat/messages":
        items = []
        while pending:
            line = pending.pop(0)
            counts["item"] += 1
            items.append(chat_item(counts["item"], line["author"], line["name"], line["text"]))
        counts["page"] += 1
        # Newest first, as the plugin reads a page.
        return 200, json.dumps({"nextPageToken": "p%d" % counts["page"], "pollingIntervalMillis": 1000,
                                "pageInfo": {"totalResults": len(items)}, "items": items[::-1]}), []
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
