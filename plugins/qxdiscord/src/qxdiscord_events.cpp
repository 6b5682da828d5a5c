// What the gateway reports past the login: the guild and its channels, its members (each one met
// for the first time becomes a viewer), the guild's invite code, presence, and chat coming in
// (with the "!link" command that joins a Discord member to a viewer of another service).
#include <cstring>

#include "config.h"
#include "qxconnector_link.h"
#include "qxdatabase.h"
#include "qxdiscord.h"
#include "qxdiscord_kept.h"
#include "qxplugin_services.h"
#include "zkassert.h"
#include "zkeventhandler.h"
#include "zkhttphelpers.h"
#include "zkhttprequest.h"
#include "zklog.h"
#include "zknetevents.h"
#include "zkprofileman.h"
#include "zkkeyname.h"

namespace {

using zkkeyname::Key;


// Whether a setting holds exactly this text (two empty texts are the same).
bool SameText(const cZKString& setting, const char* text) {
    const size_t n = std::strlen(text);
    return setting.Length() == n && (n == 0 || std::memcmp(setting.GetString(), text, n) == 0);
}

uint32 Number(const Json::Value& object, const char* name) {
    if (!object.isObject()) return 0;
    const Json::Value& v = object[name];
    return v.isUInt() ? v.asUInt() : 0;
}

// The events the connector does not act on; each is noted on the debug output only.
constexpr const char* kNotHandled[] = {
    "GUILD_UPDATE",        "GUILD_DELETE",         "GUILD_BAN_ADD",
    "GUILD_BAN_REMOVE",    "GUILD_EMOJIS_UPDATE",  "GUILD_INTEGRATIONS_UPDATE",
    "GUILD_ROLE_CREATE",   "GUILD_ROLE_DELETE",    "GUILD_ROLE_UPDATE",
    "CHANNEL_UPDATE",      "MESSAGE_DELETE",       "MESSAGE_UPDATE",
    "MESSAGE_DELETE_BULK", "MESSAGE_REACTION_ADD", "MESSAGE_REACTION_REMOVE",
    "MESSAGE_REACTION_REMOVE_ALL", "TYPING_START", "USER_UPDATE",
};

}  // namespace

// --- Dispatch -----------------------------------------------------------------------------------

void cQXDiscord::OnDispatch(const std::string& name, const Json::Value& message) {
    const Json::Value& d = message.isObject() ? message["d"] : Json::Value::nullSingleton();
    if (name == "MESSAGE_CREATE") {
        OnMessageCreate(d);
    } else if (name == "READY") {
        OnReady(d);
    } else if (name == "RESUMED") {
        OnResumed();
    } else if (name == "GUILD_CREATE") {
        OnGuildCreate(d);
    } else if (name == "GUILD_MEMBER_ADD") {
        OnGuildMember(d);
    } else if (name == "GUILD_MEMBER_REMOVE") {
        OnGuildMemberRemove(d);
    } else if (name == "GUILD_MEMBER_UPDATE") {
        // Nothing the connector keeps changes with it.
    } else if (name == "CHANNEL_CREATE" || name == "CHANNEL_DELETE") {
        OnChannelChange(d, name == "CHANNEL_CREATE");
    } else if (name == "PRESENCE_UPDATE") {
        OnPresenceUpdate(d);
    } else if (name == "VOICE_STATE_UPDATE") {
        API_OnVoiceStatus(d);
    } else if (name == "VOICE_SERVER_UPDATE") {
        API_OnVoiceServerUpdate(d);
    } else if (name == "HELLO") {
        ZKDebugLog("hello event. informs heartbeat interval ");
        const Json::Value& interval = d.isObject() ? d["heartbeat_interval"] : Json::Value::nullSingleton();
        if (interval.isUInt64() && interval.asUInt64() > 0) {
            mHeartbeatInterval = std::max<uint64>(interval.asUInt64(), kShortestHeartbeatMs);
            mNextHeartbeat = Now() + mHeartbeatInterval;
        }
    } else {
        for (const char* ignored : kNotHandled)
            if (name == ignored) {
                ZKDebugLog("TODO: %s", ignored);
                break;
            }
    }
}

void cQXDiscord::OnReady(const Json::Value& d) {
    // Logged in: the next attempt after a drop waits the shortest pause again.
    mRetryDelay = kRetryFirstMs;
    mSessionWorked = true;
    mResuming = false;
    ZKLog(6, kLogNETW, "cQXDiscord - logged in to the Discord gateway");
    // What a resume after a drop needs; the token goes to the resume address, so only a TLS
    // websocket address is taken (without one the address of the login serves).
    mSessionId = JsonText(d, "session_id");
    mResumeUrl = JsonText(d, "resume_gateway_url");
    if (!mResumeUrl.StartsWith(cZKString("wss://"))) mResumeUrl = Setting("gateway");
    const cZKString bot = JsonText(d["user"], "id");
    if (bot.Length() > 0 && bot != Setting("bot_userid")) {
        mConfig->SetString(Key("bot_userid"), bot);
        SaveConfig();
    }
}

void cQXDiscord::OnGuildCreate(const Json::Value& d) {
    const cZKString guild = JsonText(d, "id");
    if (guild.Length() == 0) {
        ZKLog(5, kLogNETW, "cQXDiscord - a GUILD_CREATE without a guild id was skipped");
        return;
    }
    // A report after a reconnect mostly repeats what is stored: written only when it differs.
    bool changed = false;
    const auto keep = [this, &changed](const char* key, const cZKString& value) {
        if (Setting(key) == value) return;
        mConfig->SetString(Key(key), value);
        changed = true;
    };
    keep("guild_id", guild);
    keep("guild_name", JsonText(d, "name"));
    keep("guild_owner", JsonText(d, "owner_id"));
    if (changed) SaveConfig();
    API_GetGuildInvites();

    const Json::Value& channels = d["channels"];
    if (channels.isArray())
        for (const Json::Value& c : channels) {
            Json::Value entry = c;
            if (entry.isObject()) entry["guild_id"] = guild.GetString();
            OnChannelChange(entry, true);
        }

    const Json::Value& members = d["members"];
    if (!members.isArray() || members.empty()) return;
    ZK_PROFILE(cQXDiscord_GuildMembers);
    // The members of one report are written in one transaction (one refused member leaves the
    // others); the follow events follow the commit.
    std::vector<std::pair<uint32, cZKString>> made;
    made.reserve(members.size());
    {
        qxdb::cTransaction all("qxdiscord_members");
        bool broken = !all.IsOpen();
        for (Json::ArrayIndex i = 0; i < members.size() && !broken; ++i) {
            cZKString nick;
            if (const uint32 id = AddGuildMember(members[i], nick, broken); id != 0) made.emplace_back(id, nick);
        }
        if (broken || !all.Commit()) {
            ZKLog(3, kLogDB, "cQXDiscord - the guild's new members could not be stored");
            made.clear();
        }
    }
    for (const auto& [id, nick] : made) PostFollow(id, nick, 1, "");
}

void cQXDiscord::OnChannelChange(const Json::Value& d, bool created) {
    const cZKString guild = JsonText(d, "guild_id");
    if (guild.Length() == 0 || guild != Setting("guild_id")) return;
    const cZKString id = JsonText(d, "id");
    if (id.Length() == 0) {
        ZKLog(6, kLogNETW, "cQXDiscord - a channel without an id was skipped");
        return;
    }
    if (!created) {
        // What still waited for it can go nowhere now: counted, never dropped without a word.
        if (auto gone = mChannels.find(id); gone != mChannels.end()) {
            mLeftReplies.Leave(id, Now(), gone->second.mQueue.size());
            mChannels.erase(gone);
        }
        return;
    }
    // A channel reported again keeps its queue.
    cDiscordChannel& channel = mChannels[id];
    channel.mGuildId = guild;
    channel.mChannelId = id;
    channel.mName = JsonText(d, "name");
    channel.mType = Number(d, "type");
}

std::vector<cQXDiscord::cDiscordChannel*> cQXDiscord::ChannelsByName() {
    std::vector<cDiscordChannel*> out;
    out.reserve(mChannels.size());
    for (auto& [id, channel] : mChannels) out.push_back(&channel);
    std::stable_sort(out.begin(), out.end(),
                     [](const cDiscordChannel* a, const cDiscordChannel* b) { return a->mName < b->mName; });
    return out;
}

// --- Members ------------------------------------------------------------------------------------

void cQXDiscord::OnGuildMember(const Json::Value& member) {
    cZKString nick;
    uint32 id = 0;
    {
        qxdb::cTransaction step("qxdiscord_new_member");
        if (!step.IsOpen()) return;
        bool broken = false;
        id = AddGuildMember(member, nick, broken);
        if (id == 0 || broken) return;  // nothing of it stays
        if (!step.Commit()) {
            ZKLog(3, kLogDB, "cQXDiscord - the member %s could not be stored", nick.GetString());
            return;
        }
    }
    if (id != 0) PostFollow(id, nick, 1, "");
}

uint32 cQXDiscord::AddGuildMember(const Json::Value& member, cZKString& nick, bool& broken) {
    const Json::Value& user = member.isObject() ? member["user"] : Json::Value::nullSingleton();
    const cZKString userId = JsonText(user, "id");
    if (userId.Length() == 0) {
        ZKLog(6, kLogNETW, "cQXDiscord - a member without a user id was skipped");
        return 0;
    }
    // Not found, the record is still a new one: it becomes the member's row.
    cDiscordViewer fresh;
    if (fresh.SelectByServiceId(userId, &mKept->mByServiceId)) return 0;  // known members are not changed
    nick = JsonText(user, "username");
    if (nick.Length() == 0) {
        ZKLog(6, kLogNETW, "cQXDiscord - the member %s without a user name was skipped", userId.GetString());
        return 0;
    }
    // One member's two rows are written together or not at all: the viewer row is taken back
    // when the member's row is refused (a savepoint per member would copy every page it touches).
    cQXViewer viewer;
    viewer.mService.Set("discord");
    viewer.mServiceId.Set(userId);
    viewer.mNick.Set(nick);
    viewer.SetRoles(kRoleFollower);
    if (!viewer.InsertWithNewToken(&mKept->mViewer)) {
        ZKLog(3, kLogDB, "cQXDiscord - no viewer could be made for the member %s", userId.GetString());
        return 0;
    }
    fresh.mServiceId.Set(userId);
    fresh.mNick.Set(nick);
    fresh.SetDiscriminator(JsonText(user, "discriminator"));
    fresh.SetRoles(kRoleFollower);
    fresh.mFollowCount.Set(1);
    fresh.mQXViewerId.Set(viewer.GetId());
    if (!fresh.Save(&mKept->mRows)) {
        ZKLog(3, kLogDB, "cQXDiscord - the member %s could not be stored", userId.GetString());
        broken = !viewer.DeleteOwnRow(&mKept->mViewer);
        return 0;
    }
    return viewer.GetId();
}

void cQXDiscord::PostFollow(uint32 viewerId, const cZKString& nick, uint32 followed, const char* channel) {
    if (mEventHandler.Get() == nullptr) return;
    tAutoRefCount<cChannelFollow> follow(new ZK_NEW_TOP(kMemEvents, "cChannelFollow") cChannelFollow());
    if (follow.Get() == nullptr) return;
    follow->mService = kPluginId;
    follow->mChannelId = 0;
    follow->mChannel = channel;
    follow->mViewerId = viewerId;
    follow->mNick = nick;
    follow->mFollowed = followed;
    mEventHandler->PostEvent(follow.Get());
}

void cQXDiscord::OnGuildMemberRemove(const Json::Value& d) {
    cDiscordViewer row;
    if (!row.SelectByServiceId(JsonText(d["user"], "id"), &mKept->mByServiceId)) return;
    cQXViewer viewer;
    if (viewer.SelectById(row.GetId()))
        viewer.ApplyRoleChange(cIQXViewer::kChangeUnfollow, &row);
    else
        row.OnUnfollow();
    row.SetRoles(RoleClear(RoleSet(row.GetRoles(), kRoleViewer), kRoleFollower));
    if (!row.Save()) ZKLog(3, kLogDB, "cQXDiscord - the roles of %s could not be stored", row.GetNick().GetString());
    PostFollow(row.GetId(), row.GetNick(), 2, "default");
}

void cQXDiscord::OnPresenceUpdate(const Json::Value& d) {
    const cZKString userId = JsonText(d["user"], "id");
    if (userId.Length() == 0) return;
    cDiscordViewer row;
    if (!row.SelectByServiceId(userId, &mKept->mByServiceId)) {
        ZKDebugLog("PRESENCE_UPDATE: missing discordViewer record");
        return;
    }
    const Json::Value& activities = d["activities"];
    const Json::Value& activity =
        activities.isArray() && !activities.empty() ? activities[0] : Json::Value::nullSingleton();
    cZKString name = JsonText(activity, "name");
    if (name.Length() == 0) name = "zZZ";
    const cZKString key = row.GetServiceId();
    if (Number(activity, "type") != 0) {
        mPresence[key] = cDiscordViewerStatus{cZKString("streaming"), name};
        return;
    }
    const cZKString status = JsonText(d, "status");
    for (const char* word : {"online", "idle", "dnd"})
        if (status.Compare(cZKString(word), 0) == 0) {
            mPresence[key] = cDiscordViewerStatus{cZKString(word), name};
            return;
        }
    if (status.Compare(cZKString("offline"), 0) == 0) mPresence.erase(key);
}

// --- Invites ------------------------------------------------------------------------------------

void cQXDiscord::API_GetGuildInvites() {
    const cZKString guild = Setting("guild_id");
    if (!IsEnabled() || guild.Length() == 0) return;
    // Set before sending: a failed request waits for the next period too.
    mNextInviteRefresh = Now() + kInviteRefreshPeriodMs;
    cZKString path("/guilds/");
    path += guild.UriEncode();
    path += "/invites";
    SendRest(cZKHttpRequest::kMethodGet, ApiUrl(path), cZKString(), cZKString(),
             [guild](cQXDiscord& self, cZKEvent_OnPacket* answer) { self.OnInvitesAnswer(answer, guild); });
}

void cQXDiscord::OnInvitesAnswer(cZKEvent_OnPacket* answer, const cZKString& guild) {
    const int32 status = answer->GetStatusCode();
    if (status == 200) {
        Json::Value json;
        if (!answer->GetJson(json) || !json.isArray()) {
            ZKLog(6, kLogNETW, "cQXDiscord::API_GetGuildInvites() - Json::Exception() %s", "the answer is no array");
            return;
        }
        const cZKString code = json.empty() ? cZKString() : JsonText(json[0], "code");
        // Kept under the guild it was asked for, also when the setting changed meanwhile.
        const cAssetKey key("guild_invite_%s", guild.GetString());
        if (code.Length() > 0 && cZKString(mConfig->GetString(key)) != code) {
            mConfig->SetString(key, code);
            SaveConfig();
        }
    } else if (status == 429) {
        OnRateLimited(answer);
    } else {
        ZKLog(5, kLogNETW, "cQXDiscord::API_GetGuildInvites (%d) %s", static_cast<int>(status),
              ZKNet::HttpStatusText(static_cast<uint32>(status)));
    }
}

// --- Chat in ------------------------------------------------------------------------------------

void cQXDiscord::OnMessageCreate(const Json::Value& d) {
    ZK_PROFILE(cQXDiscord_OnMessageCreate);
    ++mMessagesIn;
    if (!d.isObject()) return;
    // Every chat line passes here: its texts are read where they stand in the message, and a
    // known member's row is not copied unless something is written to it.
    // The bot's own posts carry its marker; one sent elsewhere by the bot's account counts too.
    if (std::strcmp(TextIn(d, "nonce"), kBotMarker) == 0) return;
    const Json::Value& author = d["author"];
    const char* authorId = TextIn(author, "id");
    if (*authorId == '\0') return;
    static const cAssetKey kBotUserId = Key("bot_userid"), kChatChannel = Key("chat_channel"), kChannel = Key("channel");
    const cZKString& bot = SettingText(kBotUserId);
    if (bot.Length() > 0 && SameText(bot, authorId)) return;
    // Read after the stop began: not taken (no member made, nothing stored or answered), counted.
    if (qxplugin::StopBegan()) {
        qxplugin::LeaveUntaken(1);
        return;
    }

    const char* channelId = TextIn(d, "channel_id");
    const bool direct = !d.isMember("guild_id") && mChannels.find(cZKString(channelId)) == mChannels.end();
    if (!direct && !SameText(SettingText(kChatChannel), channelId)) {
        ZKDebugLog("discord: got message from channel(%s) - ", channelId);
        return;
    }
    const char* content = TextIn(d, "content");
    uint32 viewerId = 0, roles = 0;
    if (!cDiscordViewer::FindIdAndRoles(authorId, &viewerId, &roles, &mKept->mByServiceId) &&
        !AddMessageAuthor(d, authorId, &viewerId, &roles)) {
        ZKDebugLog("msg from unknown user: %s : %s", TextIn(author, "username"), content);
        return;
    }
    const bool link = direct && std::strncmp(content, "!link ", 6) == 0;
    // A member who writes is one of the stream's viewers (the commands open to viewers take them).
    if (link || !HasFlag(roles, kRoleViewer)) {
        cDiscordViewer row;
        if (!row.SelectByServiceId(cZKString(authorId), &mKept->mByServiceId)) return;
        if (link) {
            cZKString token(content + 6);
            token.Trim(' ');
            OnLinkCommand(row, token);
            return;
        }
        cQXViewer viewer;
        if (viewer.SelectById(row.GetId(), mKept->mViewer.mById))
            viewer.ApplyRoleChange(cIQXViewer::kChangeViewer, &row);
    }
    if (mEventHandler.Get() == nullptr) return;
    tAutoRefCount<cChannelMsg> msg(new ZK_NEW_TOP(kMemEvents, "cChannelMsg") cChannelMsg());
    if (msg.Get() == nullptr) return;
    msg->mService = kPluginId;
    msg->mChannel = SettingText(kChannel);
    // The chat channel it was said in: the replies go there.
    if (!direct) msg->mChatId = channelId;
    msg->mNick = TextIn(author, "username");
    msg->mViewerId = viewerId;
    msg->mText = content;
    msg->mIcon = "/plugin/qxdiscord/icon-64.png";
    msg->mWhisper = direct ? 1 : 0;
    mEventHandler->PostEvent(msg.Get());
}

bool cQXDiscord::AddMessageAuthor(const Json::Value& d, const char* authorId, uint32* viewerId, uint32* roles) {
    // A webhook's posts carry a made-up author: no one to make a viewer of.
    if (d.isMember("webhook_id")) return false;
    Json::Value member = d["member"].isObject() ? d["member"] : Json::Value(Json::objectValue);
    member["user"] = d["author"];
    OnGuildMember(member);
    return cDiscordViewer::FindIdAndRoles(authorId, viewerId, roles, &mKept->mByServiceId);
}

void cQXDiscord::OnLinkCommand(cDiscordViewer& viewer, const cZKString& token) {
    qxconnectors::LinkToTokenOwner(viewer, token, mLinkAttempts, viewer.GetServiceId(), Now(), "discord",
                                   viewer.GetNick());
}
