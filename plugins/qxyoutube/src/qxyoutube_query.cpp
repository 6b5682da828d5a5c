// Video look-ups for other plugins: a cDataQuery addressed to "qxyoutube" asks for a video by id
// ("search_id"), the best match for a title ("search_title") or the first page of a playlist
// ("playlistItems"); the answer is a second cDataQuery sent back with a JSON text.
#include <json/json.h>

#include <cstring>

#include "qxyoutube.h"
#include "tcallback.h"
#include "zkassert.h"
#include "zkhttphelpers.h"
#include "zkhttprequest.h"
#include "zklog.h"
#include "zknetevents.h"
#include "zkkeyname.h"

namespace {

using zkkeyname::Key;

// The music plugin reads "id" and "title" as texts without checking: an entry whose id or
// title is not a text is left out.
bool IsTextEntry(const Json::Value& id, const Json::Value& title) { return id.isString() && title.isString(); }

// The values are copied as they came, so a count missing from the service's answer stands in the
// entry as null, not as 0.
Json::Value SearchEntry(const Json::Value& id, const Json::Value& title, const Json::Value& views,
                        const Json::Value& likes, const Json::Value& dislikes) {
    Json::Value entry(Json::objectValue);
    entry["id"] = id;
    entry["title"] = title;
    entry["views"] = views;
    entry["likes"] = likes;
    entry["dislikes"] = dislikes;
    return entry;
}

}  // namespace

// Returns 1 on every path; the result travels only as the posted reply, either at once or later
// from OnDataQueryAnswer. Replies are cDataQuery events too, so one that is already an answer is
// dropped here and not taken for a new question.
uint32 cQXYoutube::OnDataQuery(cDataQuery* query) {
    if (query == nullptr || query->IsAnswer() || mEventHandler.Get() == nullptr) return 1;
    tAutoRefCount<cDataQuery> reply(query->MakeAnswer(GetId(), cZKString()));
    if (reply.Get() == nullptr) return 1;
    Json::Value notFound(Json::objectValue);
    notFound["found"] = false;
    // Without a token the asker hears found=false at once, and no request is made.
    if (Setting("token").Length() == 0) {
        AnswerQuery(reply.Get(), notFound);
        return 1;
    }
    // Values from other plugins are encoded once, so none of them can add a parameter.
    const cZKString& action = query->mAction;
    // It points at string literals and not into the query's action text: the callback keeps the
    // bare pointer and uses it after this call has returned.
    const char* queryId = nullptr;
    const char* path = nullptr;
    cZKString text;
    if (action == "search_id") {
        queryId = "search_id";
        path = "/videos";
        // The snippet part carries the title and category, the statistics part the counts;
        // OnDataQueryAnswer reads both.
        text = "part=snippet,statistics&maxResults=1&id=";
        text += query->mParameters.GetString(Key("id")).UrlEncode();
    } else if (action == "search_title") {
        queryId = "search_title";
        path = "/search";
        // A title "a&b" goes out as q=a%26b. Limiting the search to videos matters to the answer's
        // reader, which takes the id from id.videoId.
        text = "part=snippet&maxResults=1&q=";
        text += query->mParameters.GetString(Key("title")).UrlEncode();
        text += "&type=video";
    } else if (action == "playlistItems") {
        queryId = "playlistItems";
        path = "/playlistItems";
        // One page is all that is asked for: a playlist of 120 entries yields at most its first
        // 50.
        text = "part=snippet,contentDetails&maxResults=50&playlistId=";
        text += query->mParameters.GetString(Key("playlistId")).UrlEncode();
    } else {
        ZKDebugLog("unknown queryid: %s", action.GetString());
        return 1;
    }
    // The reply travels as the request's context and comes back with the answer.
    const bool sent = SendApi(cZKHttpRequest::kMethodGet, ApiUrl(path), text, nullptr,
                              [queryId](cQXYoutube& self, cZKEvent_OnPacket* e) { self.OnDataQueryAnswer(queryId, e); },
                              tAutoRefCount<cIObject>(reply.Get()));
    // With no request on its way no answer will bring the reply back, so it is sent from here.
    if (!sent) AnswerQuery(reply.Get(), notFound);
    return 1;
}

void cQXYoutube::AnswerQuery(cDataQuery* reply, const Json::Value& json) {
    reply->mText.AssignJson(json);
    reply->mDataType = cDataQuery::kDataTypeJson;
    if (mEventHandler.Get() != nullptr) mEventHandler->PostEvent(reply);
}

// Takes the waiting reply back out of the request's context, fills a JSON result in the shape that
// belongs to queryId, and posts it. Without a usable context there is nobody to answer, so the
// method only logs.
void cQXYoutube::OnDataQueryAnswer(const char* queryId, cZKEvent_OnPacket* answer) {
    cIZKEvent* context = nullptr;
    if (mNetMan.Get() == nullptr || answer->mpPacket.Get() == nullptr ||
        !mNetMan->GetRequestContext(answer->mpPacket->GetRequestId(), cIZKEvent::kIID,
                                    reinterpret_cast<void**>(&context)) ||
        context == nullptr) {
        ZKLog(6, kLogNETW, "cQXYoutube::OnDataQuery(%s) - missing context", queryId);
        return;
    }
    // The holder takes its own reference before the one handed out by GetRequestContext is given
    // back. The other order could destroy the object in between. The reply is this same object, so
    // it stays valid until the method returns.
    tAutoRefCount<cIZKEvent> held(context);
    context->Release();
    cDataQuery* reply = ZKEventAs<cDataQuery>(context);
    if (reply == nullptr || context->GetEventID() != cDataQuery::kIID) {
        ZKLog(6, kLogNETW, "cQXYoutube::OnDataQuery(%s) - the context is not a data query", queryId);
        return;
    }
    const bool filterMusic = mConfig.Get() != nullptr && mConfig->GetBool(Key("enableCatFilter_Music"), false);
    // Music is YouTube's category 10.
    auto accepted = [filterMusic](const Json::Value& item) {
        return !filterMusic || item["snippet"]["categoryId"].asUInt() == 10;
    };
    const int32 status = answer->GetStatusCode();
    Json::Value out;
    // Copied by its size because the log lines below print it with %s, which needs a terminated
    // text.
    std::string body;
    if (answer->GetPayload() != nullptr)
        body.assign(reinterpret_cast<const char*>(answer->GetPayload()), answer->GetPayloadSize());
    try {
        Json::Value root;
        // For any other status root stays null and the branches below go by the status.
        if (status == 200) answer->GetJson(root);
        if (std::strcmp(queryId, "search_id") == 0) {
            if (status != 200) {
                ZKDebugLog("Response: %d\n%s", status, body.c_str());
            } else {
                // Here found means that the request succeeded, not that a video matched: an
                // unknown id gives found=true with an empty "yt".
                out["found"] = true;
                out["yt"] = Json::Value(Json::arrayValue);
                // Indexing a missing or empty list through the non-const root creates a null
                // element, which the next test turns away.
                const Json::Value& item = root["items"][0];
                if (!item.isNull() && accepted(item)) {
                    const Json::Value& stats = item["statistics"];
                    if (IsTextEntry(item["id"], item["snippet"]["title"]))
                        out["yt"].append(SearchEntry(item["id"], item["snippet"]["title"], stats["viewCount"],
                                                     stats["likeCount"], stats["dislikeCount"]));
                }
            }
        } else if (std::strcmp(queryId, "search_title") == 0) {
            // Unlike the look-up by id, found turns true only together with an entry, and "yt" is
            // absent until then.
            out["found"] = false;
            if (status != 200) {
                ZKDebugLog("Response: %d\n%s", status, body.c_str());
            } else if (root["pageInfo"]["totalResults"].asInt() != 0) {
                const Json::Value& item = root["items"][0];
                if (!item.isNull() && accepted(item) && IsTextEntry(item["id"]["videoId"], item["snippet"]["title"])) {
                    out["found"] = true;
                    // The search asks for no statistics, so the counts are plain zeros.
                    out["yt"].append(SearchEntry(item["id"]["videoId"], item["snippet"]["title"], 0, 0, 0));
                }
            }
        } else {
            out["found"] = false;
            if (status != 200) {
                ZKLog(5, kLogNETW, "cQXYoutube::OnDataQuery(playlistItems)(%d) %s", status,
                      ZKNet::GetHttpStatusText(static_cast<uint32>(status)).GetString());
            } else if (root["pageInfo"]["totalResults"].asInt() != 0) {
                // Set before the entries are checked, so "items" can still end up empty.
                out["found"] = true;
                out["items"] = Json::Value(Json::arrayValue);
                for (const Json::Value& item : root["items"]) {
                    // A kind that is not a text throws and ends the whole look-up, whereas a bad
                    // id or title costs only its own entry.
                    if (!(cZKString(item["snippet"]["resourceId"]["kind"].asCString()) == "youtube#video")) continue;
                    const Json::Value& id = item["contentDetails"]["videoId"];
                    const Json::Value& title = item["snippet"]["title"];
                    if (!IsTextEntry(id, title)) continue;
                    Json::Value entry(Json::objectValue);
                    entry["id"] = id;
                    entry["title"] = title;
                    out["items"].append(entry);
                }
            }
        }
    } catch (const Json::Exception& e) {
        // Whatever was gathered in out is dropped: if the 31st playlist item throws, the 30 before
        // it are not sent either.
        ZKLog(6, kLogNETW, "cQXYoutube::OnDataQuery(%s) - Json::Exception() %s", queryId, e.what());
        // The asker reads an empty text as no result.
        reply->mText = cZKString();
        reply->mDataType = cDataQuery::kDataTypeJson;
        mEventHandler->PostEvent(reply);
        return;
    }
    AnswerQuery(reply, out);
}
