// The music plugin's request intake: a viewer's request waits in mPendingRequests, is completed
// through the metadata ("qxgracenote") and YouTube ("qxyoutube") plugins by data queries, is
// checked against the blacklist, charged, and joins mRequestQueue; the viewer is answered in the
// chat the request came from.
#include <json/json.h>
#include <strings.h>

#include <cstring>
#include <string>

#include "config.h"
#include "config_model.h"
#include "qxaccount_iface.h"
#include "qxdataquery.h"
#include "qxevents.h"
#include "qxmusic.h"
#include "qxmusic_internal.h"
#include "qxmusic_model_playlist.h"
#include "qxmusic_model_playlistsong.h"
#include "qxmusic_model_song.h"
#include "qxviewer_model.h"
#include "tcallback.h"
#include "zkapplication.h"
#include "zklog.h"
#include "zkprocess.h"
#include "zkkeyname.h"

using namespace qxmusic;

namespace {

constexpr const char* kMetadataPlugin = "qxgracenote";
constexpr const char* kVideoPlugin = "qxyoutube";

using zkkeyname::Key;

// The plugin of that id while the host runs it; null otherwise.
tAutoRefCount<cIPlugin> FindPlugin(const char* id) {
    tAutoRefCount<cIPlugin> plugin;
    cIFramework* fw = ZKProcessFramework();
    cIApplication* app = fw != nullptr ? fw->GetApplication() : nullptr;
    cIPlugin* raw = nullptr;
    if (app != nullptr && app->GetPlugin(cZKString(id), &raw) && raw != nullptr) {
        plugin = raw;
        raw->Release();
    }
    return plugin;
}

std::string NickOf(uint32 viewerId) {
    cQXViewer viewer;
    if (viewerId == 0 || !viewer.SelectById(viewerId)) return std::string();
    return viewer.GetNick().GetString();
}

// A song's value matches a candidate's when it is the candidate's start, ASCII case ignored.
bool MatchesStart(const cZKString& songValue, const std::string& candidate) {
    return candidate.size() >= songValue.Length() &&
           strncasecmp(songValue.GetString(), candidate.c_str(), songValue.Length()) == 0;
}

// The member as text; false (nothing changed) when it is missing or not a text.
bool TextMember(const Json::Value& object, const char* name, std::string& out) {
    if (!object.isObject()) return false;
    const Json::Value* member = object.find(name, name + std::strlen(name));
    if (member == nullptr || !member->isString()) return false;
    out = member->asString();
    return true;
}

template <class tField>
void FillEmpty(tField& field, const Json::Value& candidate, const char* name) {
    std::string value;
    if (field.Get().Length() == 0 && TextMember(candidate, name, value)) field.SetCut(value.c_str(), value.size());
}

// The first metadata candidate that fits the song, or null. A candidate is passed over only when
// the song has both a title and an artist and the candidate names another of each.
const Json::Value* ChooseCandidate(const cQXMusic_Song& song, const Json::Value& candidates) {
    if (!candidates.isArray()) return nullptr;
    const bool known = song.mTitle.Get().Length() > 0 && song.mArtist.Get().Length() > 0;
    for (const Json::Value& candidate : candidates) {
        if (!candidate.isObject()) continue;
        if (!known) return &candidate;
        std::string title, artist;
        const bool otherTitle = TextMember(candidate, "title", title) && !MatchesStart(song.mTitle.Get(), title);
        const bool otherArtist = TextMember(candidate, "artist", artist) && !MatchesStart(song.mArtist.Get(), artist);
        if (!(otherTitle && otherArtist)) return &candidate;
    }
    return nullptr;
}

// The answer's body when it is a JSON object; null otherwise (logged), never an exception.
Json::Value AnswerBody(const cDataQuery& answer) {
    Json::Value body;
    if (answer.mDataType != cDataQuery::kDataTypeJson) {
        ZKLog(5, kLogMAIN, "cQXMusic::OnDataQuery(%s) - the answer of %s is not JSON (type %u)",
              answer.mAction.GetString(), answer.mSource.GetString(), answer.mDataType);
        return body;
    }
    try {
        if (answer.mText.Length() > 0) answer.mText.ToJson(body);
    } catch (const std::exception&) {
        body = Json::Value();
    }
    if (!body.isObject()) {
        ZKLog(6, kLogMAIN, "cQXMusic::OnDataQuery(%s) - the answer of %s holds no object", answer.mAction.GetString(),
              answer.mSource.GetString());
        body = Json::Value();
    }
    return body;
}

bool Found(const Json::Value& body) { return body.isObject() && body["found"].isBool() && body["found"].asBool(); }

}  // namespace

void cQXMusic::ProcessPendingRequests() {
    if (mPendingRequests.empty()) return;
    cSongRequest request = mPendingRequests.front();
    mPendingRequests.pop_front();
    cQXMusic_Song song;
    if (!song.SelectById(request.mSongId)) {
        ZKLog(5, kLogDB, "cQXMusic - the song %u of a request is gone; the request is dropped", request.mSongId);
        return;
    }
    AddRequest(song, request);
}

bool cQXMusic::Ask(const char* target, const char* action, cConfig& parameters, cSongRequest& request) {
    if (mEvents.Get() == nullptr) return false;
    tAutoRefCount<cDataQuery> q(new ZK_NEW_TOP(kMemEvents, cDataQuery::kName) cDataQuery());
    if (q.Get() == nullptr) return false;
    q->mSource = kPluginId;
    q->mTarget = target;
    q->mAction = action;
    q->mParameters.Merge(parameters);
    q->mContext1 = request.mSongId;
    q->mContext2 = request.mViewerId;
    if (request.mViewerId != 0) {
        if (mLookups.size() >= kMaxLookups) {
            ZKLog(5, kLogMAIN, "cQXMusic - too many look-ups unanswered; the request for song %u is dropped",
                  mLookups.front().mSongId);
            mLookups.pop_front();
        }
        mLookups.push_back(request);
        mLookups.back().mAskedAs = request.mViewerId;
    }
    mEvents->PostEvent(q.Get());
    return true;
}

bool cQXMusic::LookupMetadata(cQXMusic_Song& song, cSongRequest& request) {
    if (request.mAskedMetadata || song.mGnId.Get().Length() > 0) return true;
    tAutoRefCount<cIPlugin> metadata = FindPlugin(kMetadataPlugin);
    if (metadata.Get() == nullptr || !metadata->IsEnabled()) return true;
    // Without a title there is nothing to search for, and nobody would answer.
    if (song.mTitle.Get().Length() == 0) return true;
    cConfig parameters;
    parameters.SetString(Key("title"), song.mTitle.Get());
    const char* action = "search_title";
    if (song.mArtist.Get().Length() > 0) {
        parameters.SetString(Key("artist"), song.mArtist.Get());
        action = "search_title_artist";
        if (song.mAlbum.Get().Length() > 0) {
            parameters.SetString(Key("album"), song.mAlbum.Get());
            action = "search_all";
        }
    }
    request.mAskedMetadata = true;
    return !Ask(kMetadataPlugin, action, parameters, request);
}

void cQXMusic::RefreshMetadata(cQXMusic_Song& song) {
    // The streamer's question parks no request: its answer only fills the song.
    cSongRequest refresh;
    refresh.mSongId = song.mId.Get();
    LookupMetadata(song, refresh);
}

bool cQXMusic::AddRequest(cQXMusic_Song& song, cSongRequest request) {
    request.mSongId = song.mId.Get();
    if (!LookupMetadata(song, request)) return false;

    // A local file plays without a video; any other song needs a confirmed one.
    const bool hasVideo = song.mYTIsValid.Get() && song.mYTUrl.Get().Length() > 0;
    if (song.mLocalPath.Get().Length() == 0 && !hasVideo) {
        const bool canAsk = !request.mAskedVideo && FindPlugin(kVideoPlugin).Get() != nullptr &&
                            (song.mYTUrl.Get().Length() > 0 || song.mTitle.Get().Length() > 0);
        if (!canAsk) {
            Apologize(request);
            return false;
        }
        cConfig parameters;
        const char* action = "search_title";
        if (!song.mYTIsValid.Get() && song.mYTUrl.Get().Length() > 0) {
            action = "search_id";
            parameters.SetString(Key("id"), song.mYTUrl.Get());
        } else {
            // "artist title"; a song without an artist is searched by its title alone.
            cZKString title(song.mArtist.Get());
            if (title.Length() > 0) title += " ";
            title += song.mTitle.Get();
            parameters.SetString(Key("title"), title);
        }
        request.mAskedVideo = true;
        if (!Ask(kVideoPlugin, action, parameters, request)) Apologize(request);
        return false;
    }

    cQXViewer viewer;
    const bool known = request.mViewerId != 0 && viewer.SelectById(request.mViewerId);
    const std::string nick = known ? std::string(viewer.GetNick().GetString()) : std::string();

    // The blacklist comes before the charge, so that a refused song costs nothing.
    cQXMusic_Playlist hated;
    cQXMusic_PlaylistSong entry;
    if (mConfig->GetBool(kKeyHateList, false) && FindOrCreatePlaylist(cZKString(kHatedPlaylist), hated) &&
        entry.SelectByIds(hated.mId.Get(), song.mId.Get())) {
        SayToRequester(request, cZKString::Formatted("@%s, the song \"%s\" is on the blacklist. try again.",
                                                     nick.c_str(), song.mTitle.c_str()));
        return false;
    }

    if (known) {
        const uint32 currency = mConfig->GetUint32(kKeyCurrencyId, 0);
        const uint32 cost = mConfig->GetUint32(kKeyCurrencyCost, 0);
        tAutoRefCount<cIQXAccount> account = FindQXAccount();
        const bool paid = account.Get() != nullptr ? account->Withdraw(viewer.GetId(), currency, cost)
                                                   : (currency == 0 || cost == 0);
        if (!paid) {
            SayToRequester(request, cZKString::Formatted("%s: insufficient funds to request any songs", nick.c_str()));
            return false;
        }
    }
    // Counted from the first request on (an automatic counter would start its missing entry at 0).
    mConfig->SetUint32(kKeyStatsRequests, mConfig->GetUint32(kKeyStatsRequests, 0) + 1);
    mConfig->Save();

    SayToRequester(request, cZKString::Formatted("%s: \"%s\" is #%u", nick.c_str(), song.mTitle.c_str(),
                                                 static_cast<unsigned>(mRequestQueue.size() + 1)));
    QueueRequest(song.mId.Get(), request.mViewerId);
    return true;
}

void cQXMusic::SayToRequester(const cSongRequest& request, const cZKString& text) {
    if (mEvents.Get() == nullptr) return;
    tAutoRefCount<cChannelMsg> m(new ZK_NEW_TOP(kMemEvents, cChannelMsg::kName) cChannelMsg());
    if (m.Get() == nullptr) return;
    m->mService = *GetQXString();
    m->mNick = *GetQXString();
    if (request.mService.Length() > 0) {
        m->mFlags = kChannelMsgModerated | kChannelMsgReply;
        m->mTargetService = request.mService;
        m->mChannelId = request.mChannelId;
        m->mChannel = request.mChannel;
    }
    m->mText = text;
    mEvents->PostEvent(m.Get());
}

void cQXMusic::Apologize(const cSongRequest& request) {
    SayToRequester(request, cZKString::Formatted("sorry %s. unable to locate a playable version of your request",
                                                 NickOf(request.mViewerId).c_str()));
}

uint32 cQXMusic::OnDataQuery(cDataQuery* query) {
    if (query == nullptr || !query->IsAnswer()) return 1;
    const std::string kind = query->mAction.GetString();
    if (kind == "playlistItems") {
        const Json::Value body = AnswerBody(*query);
        if (!Found(body) || !body["items"].isArray()) return 1;
        for (const Json::Value& item : body["items"]) {
            std::string id, title;
            TextMember(item, "id", id);
            TextMember(item, "title", title);
            ZKDebugLog("%s - %s", id.c_str(), title.c_str());
        }
        return 1;
    }
    if (kind != "search_title" && kind != "search_all" && kind != "search_title_artist" && kind != "search_id")
        return 1;

    // The request that asked: only a request parked here goes on, so no answer can start one.
    cSongRequest request;
    bool waiting = false;
    for (auto it = mLookups.begin(); it != mLookups.end(); ++it) {
        if (it->mSongId != query->mContext1 || it->mAskedAs != query->mContext2) continue;
        request = *it;
        mLookups.erase(it);
        waiting = true;
        break;
    }

    const Json::Value body = AnswerBody(*query);
    const bool found = Found(body);
    const bool video = query->mSource == kVideoPlugin;

    cQXMusic_Song song;
    if (!song.SelectById(query->mContext1)) {
        ZKLog(5, kLogDB, "cQXMusic::OnDataQuery(%s) - song %u is gone", kind.c_str(), query->mContext1);
        return 1;
    }
    bool hasVideo = false;
    if (found) {
        if (!video) {
            // Looked up, even when no candidate fits: the same song is not asked about again.
            song.mGnId.Set(cZKString::Formatted("qx-%u", song.mId.Get()));
            if (const Json::Value* chosen = ChooseCandidate(song, body["gn"])) {
                std::string id;
                if (TextMember(*chosen, "id", id)) song.mGnId.SetCut(id.c_str(), id.size());
                FillEmpty(song.mTitle, *chosen, "title");
                FillEmpty(song.mArtist, *chosen, "artist");
                FillEmpty(song.mAlbum, *chosen, "album");
                FillEmpty(song.mAlbumArt, *chosen, "albumart");
                FillEmpty(song.mGenre, *chosen, "genre");
                FillEmpty(song.mYear, *chosen, "year");
            }
        }
        const Json::Value& videos = body["yt"];
        std::string id;
        if (videos.isArray() && !videos.empty() && TextMember(videos[0u], "id", id) && IsVideoId(id)) {
            song.mYTUrl.Set(id.c_str());
            song.mYTIsValid.Set(true);
            FillEmpty(song.mTitle, videos[0u], "title");
            hasVideo = true;
        }
        if (!song.Save()) {
            ZKLog(3, kLogDB, "cQXMusic::OnDataQuery(%s) - song %u could not be saved", kind.c_str(), song.mId.Get());
            if (waiting) SayToRequester(request, cZKString::Formatted("unable to fullfill your song request @%s",
                                                                      NickOf(request.mViewerId).c_str()));
            return 1;
        }
    } else if (!video) {
        // No metadata: the song is marked looked up all the same, and the request goes on.
        song.mGnId.Set(cZKString::Formatted("qx-%u", song.mId.Get()));
        if (!song.Save()) ZKLog(3, kLogDB, "cQXMusic::OnDataQuery(%s) - song %u not saved", kind.c_str(), song.mId.Get());
    }
    if (!waiting) return 1;
    if (video && !hasVideo) {
        Apologize(request);
        return 1;
    }
    AddRequest(song, request);
    return 1;
}
