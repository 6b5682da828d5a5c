// Moderation, chat settings and whispers through Helix. Twitch chat no longer carries out the
// chat commands a bot used to send as lines ("/timeout", "/ban", "/w", the chat modes,
// "/clear"): each is a Helix call made as the signed-in account, whose own id the plugin asks
// for once after each sign-in.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "qxtwitch.h"
#include "zkhttprequest.h"
#include "zkkeyname.h"
#include "zklog.h"
#include "zktime.h"

using zkkeyname::Key;

namespace {

// A duration as Twitch's chat commands wrote it: a number with an optional unit (s, m, h, d, w).
// False when the word is none.
bool ReadDuration(const std::string& word, uint64& seconds) {
    if (word.empty()) return false;
    size_t digits = 0;
    uint64 value = 0;
    while (digits < word.size() && word[digits] >= '0' && word[digits] <= '9') {
        value = value * 10 + static_cast<uint64>(word[digits] - '0');
        // The bound is tested after each digit, so a long run of digits cannot overflow. The
        // largest value let through, 100000000, times the week's 604800 is about 6.05e13 and still
        // fits in 64 bits.
        if (value > 100000000ull) return false;
        ++digits;
    }
    // At most one character may follow the digits: "10m" has two digits and one unit letter and
    // passes, while "10min", "m" and "1h30m" are not durations.
    if (digits == 0 || digits + 1 < word.size()) return false;
    uint64 unit = 1;
    if (digits < word.size()) {
        switch (word[digits]) {
            case 's': unit = 1; break;
            case 'm': unit = 60; break;
            case 'h': unit = 3600; break;
            case 'd': unit = 86400; break;
            case 'w': unit = 604800; break;
            default: return false;
        }
    }
    // The output is written only on success, so a caller can put its default in the variable first
    // and keep it when the word is no duration.
    seconds = value * unit;
    return true;
}

// Compares in 64 bits before narrowing, so a value above the 32-bit range becomes the upper bound
// instead of wrapping to a small number.
uint32 Clamp(uint64 value, uint32 low, uint32 high) {
    return static_cast<uint32>(value < low ? low : value > high ? high : value);
}

// The words of a line (runs of blanks separate them).
std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && text[at] == ' ') ++at;
        size_t end = at;
        while (end < text.size() && text[end] != ' ') ++end;
        // Blanks at the end of the line leave at and end both at the text's size; the test keeps
        // them from adding an empty word.
        if (end > at) out.push_back(text.substr(at, end - at));
        at = end;
    }
    return out;
}

// The rest of the line after its first `n` words, without the blanks in front.
std::string After(const std::string& text, size_t n) {
    // Both scans stop at the end of the text, so a line with fewer than n words gives an empty
    // string. Blanks inside the rest are kept: After("/ban bob  two  words", 2) is "two  words".
    size_t at = 0;
    for (size_t i = 0; i < n; ++i) {
        while (at < text.size() && text[at] == ' ') ++at;
        while (at < text.size() && text[at] != ' ') ++at;
    }
    while (at < text.size() && text[at] == ' ') ++at;
    return text.substr(at);
}

// Builds the settings object with a single member; a mode that also has a length adds it to the
// returned object.
Json::Value Switch(const char* member, bool on) {
    Json::Value settings(Json::objectValue);
    settings[member] = on;
    return settings;
}

}  // namespace

// Wording for log lines and for DescribeHelixAction; it is never sent to Twitch.
const char* cQXTwitch::ActionName(uint32 kind) {
    switch (kind) {
        case kActionTimeout: return "timeout";
        case kActionBan: return "ban";
        case kActionUnban: return "unban";
        case kActionWhisper: return "whisper";
        case kActionChatSettings: return "chat settings change";
        case kActionClearChat: return "chat clearing";
        default: return "action";
    }
}

// The name under which successes and 401s are reported to HelixAnswered and HelixUnauthorised.
// Timeout, ban and unban share one name because they share one endpoint; the request path itself
// is set in SendHelixAction.
const char* cQXTwitch::ActionEndpoint(uint32 kind) {
    switch (kind) {
        case kActionTimeout:
        case kActionBan:
        case kActionUnban: return "moderation/bans";
        case kActionWhisper: return "whispers";
        case kActionChatSettings: return "chat/settings";
        default: return "moderation/chat";
    }
}

void cQXTwitch::QueueHelixAction(uint32 kind, const cZKString& login, const cZKString& userId, uint32 seconds,
                                 const cZKString& text, const Json::Value& settings) {
    // A full queue drops the new action and keeps the older ones, so the order of what already
    // waits is untouched.
    if (mHelixActions.size() >= kActionsMax) {
        ZKLog(4, kLogNETW, "cQXTwitch: %zu Helix actions wait already; the %s %s is dropped", mHelixActions.size(),
              ActionName(kind), LogText(login).c_str());
        return;
    }
    cHelixAction action;
    action.mKind = kind;
    // Lower case here is what lets OnActionUser match a looked-up login to its waiting actions
    // with a plain comparison.
    action.mLogin = login.ToLower();
    action.mUserId = userId;
    action.mSeconds = seconds;
    action.mText = text;
    action.mSettings = settings;
    // The broadcaster is fixed at queueing time, so an action that waits while the configured
    // channel changes still goes to the room it was meant for. If both sources are empty,
    // BroadcasterOf looks at the setting again when sending.
    action.mBroadcasterId = mActionsFor.Length() > 0 ? mActionsFor : Setting("channelId");
    mHelixActions.push_back(action);
    ZKLog(6, kLogNETW, "cQXTwitch: %s %s queued", ActionName(kind), LogText(action.mLogin).c_str());
}

// Gives one line for the action at a queue position, or an empty string past the end. An empty
// login or text still leaves its separating blank, while null settings are left out altogether.
std::string cQXTwitch::DescribeHelixAction(size_t i) const {
    if (i >= mHelixActions.size()) return std::string();
    const cHelixAction& a = mHelixActions[i];
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    auto text = [](const cZKString& s) { return s.Length() > 0 ? std::string(s.GetString(), s.Length()) : std::string(); };
    std::string out = std::string(ActionName(a.mKind)) + " " + text(a.mLogin) + " " + std::to_string(a.mSeconds) + " " +
                      text(a.mText);
    if (!a.mSettings.isNull()) out += " " + Json::writeString(writer, a.mSettings);
    return out;
}

// The action's own broadcaster comes first; the configured channel stands in only for an action
// queued when none was known.
cZKString cQXTwitch::BroadcasterOf(const cHelixAction& action) const {
    return action.mBroadcasterId.Length() > 0 ? action.mBroadcasterId : Setting("channelId");
}

// True means the line was recognised as a command, even if nothing was queued because the viewer's
// name was unusable, the whisper was empty or the queue was full. False means the line is no
// command handled here.
bool cQXTwitch::RunChatCommand(const cZKString& line, const cZKString& broadcaster) {
    const std::string text(line.GetString() != nullptr ? line.GetString() : "", line.Length());
    if (text.empty() || text[0] != '/') return false;
    // Every action the line queues is made for that broadcaster.
    const cActionsForScope madeFor(*this, broadcaster);
    const std::vector<std::string> words = Words(text);
    if (words.empty()) return false;
    std::string command = words[0];
    // Folds ASCII letters of the command word only; the other words keep their case, which matters
    // for reasons and whisper texts.
    for (char& c : command) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // Takes the second word as the viewer and strips one leading '@', so "/ban @Bob" and "/ban
    // Bob" name the same account. Without a second word the name is empty.
    auto login = [&words]() {
        std::string name = words.size() > 1 ? words[1] : std::string();
        if (!name.empty() && name[0] == '@') name.erase(0, 1);
        return cZKString(name.c_str());
    };
    // A command about a viewer needs a Twitch login; one without is dropped with a log line.
    auto namesViewer = [&]() {
        const cZKString name = login();
        // A word that starts with '#' is turned away whatever IsValidName says of it, since it
        // would name a channel and not a viewer.
        if (cTwitchChatText::IsValidName(name) && name.At(0) != '#') return true;
        ZKLog(4, kLogNETW, "cQXTwitch: %s names no Twitch account; nothing sent", command.c_str());
        return false;
    };
    struct cMode {
        const char* mOn;
        const char* mOff;
        const char* mMember;
    };
    // Modes that are a plain on or off. Two pairs of commands lead to the same member,
    // unique_chat_mode.
    static const cMode kModes[] = {{"/subscribers", "/subscribersoff", "subscriber_mode"},
                                   {"/emoteonly", "/emoteonlyoff", "emote_mode"},
                                   {"/uniquechat", "/uniquechatoff", "unique_chat_mode"},
                                   {"/r9kbeta", "/r9kbetaoff", "unique_chat_mode"}};
    if (command == "/timeout") {
        if (!namesViewer()) return true;
        // Ten minutes unless the third word is a duration. "/timeout bob 1h spam" gives 3600
        // seconds and the reason "spam"; "/timeout bob spam links" keeps 600 and takes "spam
        // links" as the reason.
        uint64 seconds = 600;
        size_t reasonFrom = 2;
        if (words.size() > 2 && ReadDuration(words[2], seconds)) reasonFrom = 3;
        // The lower bound of 1 turns "/timeout bob 0" into a one-second timeout.
        QueueHelixAction(kActionTimeout, login(), cZKString(), Clamp(seconds, 1, kTimeoutMaxS),
                         cZKString(After(text, reasonFrom).c_str()));
        return true;
    }
    if (command == "/ban") {
        // The 0 seconds are a filler: SendHelixAction writes a duration for timeouts alone.
        if (namesViewer()) QueueHelixAction(kActionBan, login(), cZKString(), 0, cZKString(After(text, 2).c_str()));
        return true;
    }
    if (command == "/unban" || command == "/untimeout") {
        if (namesViewer()) QueueHelixAction(kActionUnban, login(), cZKString(), 0, cZKString());
        return true;
    }
    if (command == "/w") {
        if (!namesViewer()) return true;
        // The message keeps its inner blanks. With no text after the name nothing is sent, yet the
        // line still counts as handled.
        const cZKString message(After(text, 2).c_str());
        if (message.Length() > 0) SendWhisperLine(Setting("channel"), login(), message);
        return true;
    }
    if (command == "/slow") {
        // Thirty seconds serve both a bare "/slow" and one whose argument cannot be read; a
        // readable value is then brought within the slow mode bounds.
        uint64 seconds = 30;
        if (words.size() > 1 && !ReadDuration(words[1], seconds)) seconds = 30;
        Json::Value settings = Switch("slow_mode", true);
        settings["slow_mode_wait_time"] = Clamp(seconds, kSlowMinS, kSlowMaxS);
        QueueHelixAction(kActionChatSettings, cZKString(), cZKString(), 0, cZKString(), settings);
        return true;
    }
    if (command == "/slowoff") {
        QueueHelixAction(kActionChatSettings, cZKString(), cZKString(), 0, cZKString(), Switch("slow_mode", false));
        return true;
    }
    if (command == "/followers") {
        // A bare number counts minutes here, as Twitch's own command read it.
        uint64 seconds = 0;
        if (words.size() > 1) {
            // "/followers 10" becomes 600 seconds and so 10 minutes, the same as "/followers 10m".
            // The unit has to be looked at here because ReadDuration takes a bare number as
            // seconds.
            const bool bare = words[1].find_first_not_of("0123456789") == std::string::npos;
            if (!ReadDuration(words[1], seconds)) seconds = 0;
            else if (bare) seconds *= 60;
        }
        Json::Value settings = Switch("follower_mode", true);
        // The setting is in whole minutes and the division rounds down, so "/followers 90s" gives
        // 1 and "/followers 30s" gives 0.
        settings["follower_mode_duration"] = Clamp(seconds / 60, 0, kFollowersMaxMin);
        QueueHelixAction(kActionChatSettings, cZKString(), cZKString(), 0, cZKString(), settings);
        return true;
    }
    if (command == "/followersoff") {
        QueueHelixAction(kActionChatSettings, cZKString(), cZKString(), 0, cZKString(), Switch("follower_mode", false));
        return true;
    }
    for (const cMode& mode : kModes) {
        if (command != mode.mOn && command != mode.mOff) continue;
        QueueHelixAction(kActionChatSettings, cZKString(), cZKString(), 0, cZKString(),
                         Switch(mode.mMember, command == mode.mOn));
        return true;
    }
    if (command == "/clear") {
        QueueHelixAction(kActionClearChat, cZKString(), cZKString(), 0, cZKString());
        return true;
    }
    // An unknown slash command is left to the caller, and nothing has been queued for it.
    return false;
}

// --- The bot account's own id -------------------------------------------------------------------

void cQXTwitch::API_GetBotUser(uint64 now) {
    // Does nothing before the due time, without a token, or once the id is stored, so it can be
    // called on every poll.
    if (now < mBotUserDue || !HasAccessToken() || mBotUserIdSet.Get(mConfig.Get())) return;
    // The due time doubles as the mark of a running request: it holds off further calls until
    // OnBotUser or a failed send puts a real time in its place.
    mBotUserDue = kInFlight;
    // "/users" without parameters answers the account the token belongs to.
    if (!SendHelix("/users", cZKString(""), [this](int32 status, const std::string& body) { OnBotUser(status, body); }))
        mBotUserDue = now + kBotUserRetryMs;
}

void cQXTwitch::OnBotUser(int32 status, const std::string& body) {
    const uint64 now = NowMs();
    Json::Value answer;
    cZKString id, login;
    // The order of the tests matters: data must be a non-empty array before its first element is
    // read. Both id and login are required, and an empty id counts as a failure.
    if (status != 200 || !ParseJsonObject(body, answer) || !answer["data"].isArray() || answer["data"].empty() ||
        !JsonText(answer["data"][0], "id", id) || !JsonText(answer["data"][0], "login", login) || id.Length() == 0) {
        ZKLog(5, kLogNETW, "cQXTwitch: the signed-in account is not known (%d %s); asked again in %llu ms",
              static_cast<int>(status), StatusText(status).GetString(), static_cast<unsigned long long>(kBotUserRetryMs));
        mBotUserDue = now + kBotUserRetryMs;
        if (status == 401) HelixUnauthorised("users");
        return;
    }
    HelixAnswered("users");
    // With the id stored, the check in API_GetBotUser stops further requests; with the due time at
    // 0, the account is asked for again at once if that id is ever cleared.
    mBotUserDue = 0;
    // PollHelixActions sends nothing until this setting is filled, so this is what sets the queue
    // going after a sign-in.
    mConfig->SetString(Key("botUserId"), id);
    mConfig->Save();
    ZKLog(6, kLogNETW, "cQXTwitch: signed in as %s (%s)", LogText(login).c_str(), LogText(id).c_str());
    // A different account only brings a warning: its id stays stored, and actions are made in its
    // name.
    if (!IsBotLogin(login))
        ZKLog(4, kLogNETW, "cQXTwitch: the account signed in is %s, not the bot %s; sign the bot account in",
              LogText(login).c_str(), LogText(Setting("botname")).c_str());
}

// --- Sending --------------------------------------------------------------------------------------

void cQXTwitch::PollHelixActions(uint64 now) {
    // One action at a time and in their order (a slow mode switched on and off again must end
    // off); only an action still waiting for a viewer's id lets the ones behind it pass.
    if (mHelixActions.empty() || mActionInFlight || now < mActionsPaused) return;
    // Every request carries this id, as moderator or as sender of a whisper, so the queue waits
    // for OnBotUser.
    if (Setting("botUserId").Length() == 0) return;
    for (auto it = mHelixActions.begin(); it != mHelixActions.end(); ++it) {
        cHelixAction& action = *it;
        // A whisper belongs to no channel. Anything else without a broadcaster is passed over and
        // stays queued.
        if (action.mKind != kActionWhisper && BroadcasterOf(action).Length() == 0) continue;
        const bool aboutViewer = action.mKind == kActionTimeout || action.mKind == kActionBan ||
                                 action.mKind == kActionUnban || action.mKind == kActionWhisper;
        if (aboutViewer && action.mUserId.Length() == 0) {
            // The stored viewer record is tried first and saves a request. Otherwise a lookup is
            // started and the loop moves on, so one unknown name does not block the queue.
            twitch::viewer viewer;
            if (viewer.SelectByNick(action.mLogin) && viewer.GetServiceId().Length() > 0) {
                action.mUserId = viewer.GetServiceId();
            } else {
                // A lookup that failed is asked again only after its wait.
                if (now >= action.mNotBefore) LookUpActionUser(action.mLogin);
                continue;
            }
        }
        // This returns where the cases above continue: an action that is ready but waiting for its
        // retry holds back those behind it. A "/slow" that met a server error must go out before
        // the "/slowoff" queued after it.
        if (now < action.mNotBefore) return;
        // A copy, because erasing the element ends the life of the reference.
        const cHelixAction sending = action;
        mHelixActions.erase(it);
        // Set before the call: when the request cannot be started, SendHelixAction runs
        // OnHelixActionAnswer at once, which clears the flag. Setting it afterwards would leave it
        // on and stop the queue for good.
        mActionInFlight = true;
        SendHelixAction(sending);
        return;
    }
}

// Counts the actions that may still go out before the given end. With one in flight and two queued
// whose waits end at 0 and 6000, an end of 5000 gives 2.
size_t cQXTwitch::HelixActionsOwed(uint64 now, uint64 end) const {
    // The one on its way may be answered (or tried again) before the end.
    size_t owed = mActionInFlight ? 1 : 0;
    // Without the account's own id none can leave; past a 429's wait none does before the end.
    if (Setting("botUserId").Length() == 0 || std::max(now, mActionsPaused) >= end) return owed;
    // Actions still lacking a viewer's id are counted too, as their lookup may be answered in
    // time.
    for (const cHelixAction& action : mHelixActions)
        if (action.mNotBefore < end) ++owed;
    return owed;
}

// Hands the numbers of unsent whispers and other actions to mLeftReplies and empties both queues.
// The counts are taken before the clearing. An action in flight has already left the queue and is
// not among them.
void cQXTwitch::LeaveActionsUnsent() {
    size_t whispers = mHereWhispers.size(), actions = 0;
    for (const cHelixAction& action : mHelixActions) ++(action.mKind == kActionWhisper ? whispers : actions);
    mHereWhispers.clear();
    mHelixActions.clear();
    const cZKString channel = cTwitchChatSender::Target(Setting("channel"));
    mLeftReplies.Leave(channel, NowMs(), whispers, qxconnectors::cLeftReplies::kBotStopped,
                       qxconnectors::cLeftReplies::kWhispersTo);
    mLeftReplies.Leave(channel, NowMs(), actions, qxconnectors::cLeftReplies::kBotStopped,
                       qxconnectors::cLeftReplies::kActionsIn);
    mLeftReplies.End();
}

void cQXTwitch::SendHelixAction(const cHelixAction& action) {
    const cZKString channel = BroadcasterOf(action).UrlEncode();
    const cZKString bot = Setting("botUserId").UrlEncode();
    cZKString moderated("broadcaster_id=");
    moderated += channel;
    moderated += "&moderator_id=";
    moderated += bot;
    // The starting values describe a timeout or ban: a POST to the bans path with broadcaster and
    // moderator in the query. The other cases change what differs.
    uint32 method = cZKHttpRequest::kMethodPost;
    const char* path = "/moderation/bans";
    cZKString query = moderated;
    Json::Value body(Json::objectValue);
    switch (action.mKind) {
        case kActionTimeout:
        case kActionBan:
            body["data"]["user_id"] = action.mUserId.GetString();
            // The duration is what tells the two apart for Twitch: the same request without it is
            // a permanent ban.
            if (action.mKind == kActionTimeout) body["data"]["duration"] = action.mSeconds;
            if (action.mText.Length() > 0) body["data"]["reason"] = action.mText.GetString();
            break;
        case kActionUnban:
            method = cZKHttpRequest::kMethodDelete;
            query += "&user_id=";
            query += action.mUserId.UrlEncode();
            break;
        case kActionWhisper:
            path = "/whispers";
            // Replaces the query instead of extending it, since a whisper names sender and
            // receiver and no broadcaster.
            query = "from_user_id=";
            query += bot;
            query += "&to_user_id=";
            query += action.mUserId.UrlEncode();
            body["message"] = action.mText.GetString();
            break;
        case kActionChatSettings:
            method = cZKHttpRequest::kMethodPatch;
            path = "/chat/settings";
            body = action.mSettings;
            break;
        default:
            // Chat clearing names no single message, which makes Twitch remove them all.
            method = cZKHttpRequest::kMethodDelete;
            path = "/moderation/chat";
            break;
    }
    ZKLog(6, kLogNETW, "cQXTwitch: %s %s sent", ActionName(action.mKind), LogText(action.mLogin).c_str());
    // The DELETE calls carry everything in the query, so no body goes with them.
    const bool withBody = method != cZKHttpRequest::kMethodDelete;
    // The answer arrives after this function has returned, so the callback owns a copy of the
    // action; a retry is queued from that copy.
    const cHelixAction sent = action;
    if (!SendHelixRequest(method, path, query, withBody ? &body : nullptr,
                          [this, sent](int32 status, const std::string& reply, const cZKString& reset) {
                              OnHelixActionAnswer(sent, status, reply, reset);
                          }))
        OnHelixActionAnswer(action, 0, std::string(), cZKString(""));
}

// Takes the action by value because a retry changes its try count and waiting time before queueing
// it again.
void cQXTwitch::OnHelixActionAnswer(cHelixAction action, int32 status, const std::string& body,
                                    const cZKString& reset) {
    const uint64 now = NowMs();
    // Cleared before any branch, so success, refusal and retry all let the next poll send.
    mActionInFlight = false;
    const char* name = ActionName(action.mKind);
    const std::string who = LogText(action.mLogin);
    const bool moderation = action.mKind != kActionWhisper;
    if (status >= 200 && status < 300) {
        HelixAnswered(ActionEndpoint(action.mKind));
        ZKLog(6, kLogNETW, "cQXTwitch: the %s %s went through", name, who.c_str());
        if (moderation) {
            // A moderation call that went through disproves both notes. Clearing them also lets
            // the warnings be logged again should the trouble return.
            mNotModeratorIn = "";
            mModerationScopeMissing = false;
        }
        return;
    }
    Json::Value answer;
    cZKString message("");
    if (ParseJsonObject(body, answer)) JsonText(answer, "message", message);
    // "Missing scope: moderator:manage:banned_users": the token was granted without it, which no
    // refresh mends; only a new sign-in asks for it again.
    const bool scopeMissing = moderation && (status == 401 || status == 403) &&
                              message.ToLower().FindString(cZKString("missing scope")) >= 0;
    if (scopeMissing) {
        // Logged once, until a moderation call succeeds; otherwise each refused action would
        // repeat the advice.
        if (!mModerationScopeMissing)
            ZKLog(4, kLogNETW,
                  "cQXTwitch: the bot's sign-in lacks the moderation permission (%s); sign the bot in again on the "
                  "Twitch connection page or its timeouts and bans are refused",
                  LogText(message).c_str());
        mModerationScopeMissing = true;
    }
    if (moderation && status == 403 &&
        message.ToLower().FindString(cZKString("not one of the broadcaster's moderators")) >= 0) {
        // Keyed by the channel the action was made for: a refusal in a room the bot has left
        // says nothing about the current one.
        cZKString where = BroadcasterOf(action);
        where += " ";
        where += Setting("botUserId");
        // The note has the same "channel bot" form as ModerationKey, so IsRefusedAsModerator can
        // compare the two. The warning is repeated only when the pair changes.
        if (!(mNotModeratorIn == where))
            ZKLog(4, kLogNETW,
                  "cQXTwitch: the bot is not a moderator of the channel; make it one (type /mod %s in "
                  "your chat) or its timeouts and bans are refused",
                  LogText(Setting("botname")).c_str());
        mNotModeratorIn = where;
    }
    // Zero means a final refusal. It stays so for a missing scope and for other client errors such
    // as 400 or 403, where a retry would meet the same answer.
    uint64 wait = 0;
    if (status == 429) {
        // Twitch names when its bucket is full again (seconds since 1970).
        const int64 at = std::strtoll(reset.GetString() != nullptr ? reset.GetString() : "", nullptr, 10);
        const int64 wall = ZKTime::Now();
        // A reset 12 seconds ahead gives 12000 ms. A missing, unreadable or past reset time falls
        // back to the fixed wait.
        wait = at > wall ? static_cast<uint64>(at - wall) * 1000ull : kRateLimitWaitMs;
        if (wait < 1000) wait = 1000;
        // The upper bound keeps a wrong local clock from holding the queue for longer than twice
        // the usual wait.
        if (wait > 2 * kRateLimitWaitMs) wait = 2 * kRateLimitWaitMs;
    } else if (status == 401 && !scopeMissing) {
        // Tried again with the renewed token, unless the endpoint refuses even that one.
        if (!HelixUnauthorised(ActionEndpoint(action.mKind))) wait = 1000;
    } else if (status == 0 || status >= 500) {
        // Status 0 stands for a request that could not be started; like a server error it is worth
        // another try.
        wait = kActionRetryMs;
    }
    // The try count rises only for failures that could be retried, and reaching kActionTries drops
    // the action. A 429 uses up a try as well.
    if (wait == 0 || ++action.mTries >= kActionTries) {
        ZKLog(4, kLogNETW, "cQXTwitch: Twitch refused the %s %s (%d %s): %s", name, who.c_str(), static_cast<int>(status),
              StatusText(status).GetString(), LogText(message).c_str());
        return;
    }
    ZKLog(5, kLogNETW, "cQXTwitch: the %s %s was not taken (%d %s); tried again in %llu ms", name, who.c_str(),
          static_cast<int>(status), StatusText(status).GetString(), static_cast<unsigned long long>(wait));
    // It keeps its place: what came after it waits behind it. A full bucket holds every call.
    action.mNotBefore = now + wait;
    // The action's own wait would still let others pass it while it lacks a viewer's id or when it
    // is not at the front; this pause stops the whole queue.
    if (status == 429) mActionsPaused = action.mNotBefore;
    mHelixActions.push_front(action);
}

// Built from the current settings, unlike the note in OnHelixActionAnswer, which uses the channel
// the action was made for.
cZKString cQXTwitch::ModerationKey() const {
    cZKString key = Setting("channelId");
    key += " ";
    key += Setting("botUserId");
    return key;
}

// True only while the noted refusal concerns the current channel and account; changing either ends
// it without any clearing.
bool cQXTwitch::IsRefusedAsModerator() const {
    return mNotModeratorIn.Length() > 0 && mNotModeratorIn == ModerationKey();
}

// --- Ids of the viewers acted on ------------------------------------------------------------------

void cQXTwitch::LookUpActionUser(const cZKString& login) {
    // The set holds the logins being asked for. The queue is polled again while a lookup runs, and
    // a failed insert keeps a second request from going out.
    if (!mUserIdLookups.insert(login.GetString()).second) return;
    cZKString query("login=");
    query += login.UrlEncode();
    if (!SendHelix("/users", query,
                   [this, login](int32 status, const std::string& body) { OnActionUser(login, status, body); }))
        OnActionUser(login, 0, std::string());
}

void cQXTwitch::OnActionUser(const cZKString& login, int32 status, const std::string& body) {
    // Removed first, so that after any outcome the login can be looked up again.
    mUserIdLookups.erase(login.GetString());
    Json::Value answer;
    cZKString id;
    // Separates a proper answer with an empty list, which means there is no such account, from a
    // failed request, which is tried again.
    const bool read = status == 200 && ParseJsonObject(body, answer) && answer["data"].isArray();
    if (read && !answer["data"].empty() && JsonText(answer["data"][0], "id", id) && id.Length() > 0) {
        HelixAnswered("users");
        // One answer serves all waiting actions about this login, which then need no lookup of
        // their own.
        for (cHelixAction& action : mHelixActions)
            if (action.mLogin == login) action.mUserId = id;
        // The id is kept for later actions, but only in a viewer record that exists and has none
        // yet. A failed save does not matter to the waiting actions, which already have the id.
        twitch::viewer viewer;
        if (viewer.SelectByNick(login) && viewer.GetServiceId().Length() == 0) {
            viewer.mServiceId.Set(id);
            if (!viewer.Save()) ZKLog(5, kLogNETW, "cQXTwitch: the id of %s could not be stored", LogText(login).c_str());
        }
        return;
    }
    if (read) {
        // Twitch knows no such account: what waits for it cannot be done.
        const size_t before = mHelixActions.size();
        std::erase_if(mHelixActions, [&login](const cHelixAction& a) { return a.mLogin == login; });
        ZKLog(4, kLogNETW, "cQXTwitch: Twitch knows no account %s; %zu action(s) dropped", LogText(login).c_str(),
              before - mHelixActions.size());
        return;
    }
    if (status == 401) HelixUnauthorised("users");
    ZKLog(5, kLogNETW, "cQXTwitch: the id of %s is not known (%d %s); asked again in %llu ms", LogText(login).c_str(),
          static_cast<int>(status), StatusText(status).GetString(), static_cast<unsigned long long>(kActionRetryMs));
    // The wait is put on every action for this login and never shortens a longer one. Their try
    // count is untouched, so failed lookups do not use up the tries for sending.
    const uint64 later = NowMs() + kActionRetryMs;
    for (cHelixAction& action : mHelixActions)
        if (action.mLogin == login && action.mNotBefore < later) action.mNotBefore = later;
}
