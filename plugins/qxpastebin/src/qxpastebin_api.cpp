// The Pastebin plugin's calls to the service: login, create, list and delete, each a form POST
// whose answer is handled on the main thread.
#include <algorithm>

#include "qxevents.h"
#include "qxpastebin.h"
#include "qxsettings_change.h"
#include "qxweb.h"
#include "zkcom_api.h"
#include "zkframework.h"
#include "zknetevents.h"
#include "zkhttphelpers.h"
#include "zkiconfig.h"
#include "zklog.h"
#include "zktime.h"

namespace {

// Makes a value fit for a form body: "a b&c" becomes "a+b%26c", so its ampersand cannot start a
// new field.
std::string Encoded(const std::string& text) { return cZKString(text.c_str()).UrlEncode().GetString(); }

// Writes name and value as they are. Callers pass free text through Encoded first; fixed words and
// numbers go in plain.
void Pair(std::string& form, const char* name, const std::string& value) {
    if (!form.empty()) form += '&';
    form += name;
    form += '=';
    form += value;
}

// The service answers a refused call with status 200 and a text that says so.
bool IsRefusal(const std::string& body) { return body.rfind("Bad API request", 0) == 0; }

}  // namespace

// --- The list answer ----------------------------------------------------------------------------

bool cXmlPastebin::ReadList(const std::string& answer) {
    // The service sends bare <paste> elements side by side, but an XML document has a single root,
    // so the answer is fed between these two tags.
    static const char kOpen[] = "<pastes>";
    static const char kClose[] = "</pastes>";
    if (!Begin()) return false;
    if (!FeedBytes(kOpen, sizeof kOpen - 1)) return false;
    // An XML declaration may only start a document; the answer has none, but drop one if it came.
    size_t start = 0;
    if (answer.rfind("<?xml", 0) == 0) {
        const size_t end = answer.find("?>");
        // A declaration without its end drops the whole answer, which then reads as an empty list.
        start = end == std::string::npos ? answer.size() : end + 2;
    }
    if (!FeedBytes(answer.data() + start, answer.size() - start)) return false;
    if (!FeedBytes(kClose, sizeof kClose - 1)) return false;
    // A false result does not take back pastes already handed to mOnPaste; OnListAnswer keeps
    // those.
    return End();
}

bool cXmlPastebin::on_tag_open(XMLSP::string name, const XMLSP::tAttributeMap&) {
    std::string lower(name.c_str());
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // Outside a paste the wrapper and unknown tags are passed over. Inside one, the tag's name is
    // remembered so that on_text knows which field the text belongs to.
    if (!mInPaste) {
        if (lower == "paste") {
            mInPaste = true;
            // Starts from a fresh record, so an element missing in this paste does not keep the
            // value of the one before.
            mPaste = cQXPastebinPaste();
        }
        return true;
    }
    mElement = lower;
    return true;
}

bool cXmlPastebin::on_text(XMLSP::string text) {
    if (!mInPaste) return true;
    const std::string value(text.c_str(), text.size());
    if (mElement == "paste_key")
        mPaste.mKey = value;
    else if (mElement == "paste_url")
        mPaste.mUrl = value;
    else if (mElement == "paste_title")
        mPaste.mTitle = value;
    else if (mElement == "paste_expire_date")
        mPaste.mExpireDate = cZKString(value.c_str()).ToUint64(10);
    return true;
}

bool cXmlPastebin::on_tag_close(XMLSP::string name) {
    if (!mInPaste) return true;
    // Clearing the name keeps line breaks between two elements from overwriting the field just
    // read.
    mElement.clear();
    std::string lower(name.c_str());
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // The record is handed over at its own closing tag, when its fields have been read; a paste
    // cut off before that is not reported.
    if (lower == "paste") {
        mInPaste = false;
        if (mOnPaste) mOnPaste(mPaste);
    }
    return true;
}

// --- The calls ----------------------------------------------------------------------------------

const char* cQXPastebin::ExpiryText(int32 code) {
    static const char* const kTexts[] = {"10M", "10M", "1H", "1D", "1W", "2W", "1M", "6M", "1Y"};
    // The range test guards the table index. Codes 0 and 1 both give "10M", 2 gives "1H", 8 gives
    // "1Y", and 9 or -1 fall back to "10M".
    return code >= 0 && code <= 8 ? kTexts[code] : "10M";
}

// The calls to the service all pass through here, so mRequests holds them and Shutdown has one
// object to close.
void cQXPastebin::Post(const std::string& url, const std::string& form, cQXRequests::tReply reply) {
    mRequests.PostForm(mNetMan.Get(), url, form, std::move(reply));
}

// The common start of the create, delete and list forms; each adds its api_option. Login builds
// its own form because it has no user key yet.
std::string cQXPastebin::AccountForm() const {
    std::string form;
    Pair(form, "api_dev_key", Encoded(Setting("api_dev_key")));
    Pair(form, "api_user_key", Encoded(Setting("api_user_key")));
    return form;
}

bool cQXPastebin::ApplyPluginConfig(const Json::Value& posted) {
    if (mConfig.Get() == nullptr) return false;
    bool account = false;
    // A refused save puts the settings back, and nothing follows from it.
    const bool saved = qxweb::SaveChange(*mConfig, [&] {
        if (posted.isMember("pluginEnabled") && posted["pluginEnabled"].isBool())
            mConfig->SetBool(kKey_pluginEnabled, posted["pluginEnabled"].asBool());
        // The result of this copy decides about a new login. The addresses are copied apart from
        // it, so changing just those does not sign in again while a user key is stored.
        account = qxweb::CopyPostedTexts(posted, *mConfig.Get(), {"api_dev_key", "api_user_uid", "api_user_pwd"});
        qxweb::CopyPostedTexts(posted, *mConfig.Get(), {"api_url", "api_login_url"});
    });
    if (!saved) return false;
    // A changed account, or none signed in yet, signs in (again).
    if ((account || Setting("api_user_key").empty()) && !Setting("api_dev_key").empty() &&
        !Setting("api_user_uid").empty())
        Login();
    return saved;
}

void cQXPastebin::Login() {
    std::string form;
    Pair(form, "api_dev_key", Encoded(Setting("api_dev_key")));
    Pair(form, "api_user_name", Encoded(Setting("api_user_uid")));
    Pair(form, "api_user_password", Encoded(Setting("api_user_pwd")));
    Post(Setting("api_login_url"), form, [this](int32 status, const std::string& body) {
        // The body is the user key itself, so an empty one or a refusal sent with status 200 must
        // not be stored; the old key then stays.
        if (status == 200 && !body.empty() && !IsRefusal(body)) {
            SetSetting("api_user_key", body);
            // Saved at once so that the sign-in outlasts a restart.
            if (mConfig.Get() != nullptr) mConfig->Save();
            ZKLog(4, kLogNETW, "cQXPastebin - signed in to the account; user key stored");
            return;
        }
        ZKLog(3, kLogNETW, "cQXPastebin - the login failed (%d %s): %s", status,
              ZKNet::HttpStatusText(static_cast<uint32>(status)), body.substr(0, 200).c_str());
    });
}

void cQXPastebin::CreatePaste(const std::string& title, const std::string& text, uint32 privacy, int32 expiry,
                              const std::string& settingsKey) {
    const int64 now = ZKTime::Now();
    // A paste asked for within the gap is dropped, not queued.
    if (now < mNextPaste) return;
    // Set before the request goes out, so a second call does not slip through while the first is
    // still unanswered.
    mNextPaste = now + kPasteGapSeconds;
    if (Setting("api_user_key").empty()) {
        ZKLog(3, kLogNETW, "cQXPastebin - no paste created: the account is not signed in");
        return;
    }
    std::string form = AccountForm();
    Pair(form, "api_option", "paste");
    Pair(form, "api_paste_format", "text");
    Pair(form, "api_paste_code", Encoded(text));
    Pair(form, "api_paste_name", Encoded(title));
    Pair(form, "api_paste_private", std::to_string(privacy));
    Pair(form, "api_paste_expire_date", ExpiryText(expiry));
    // The reply runs after this call has returned, so settingsKey is captured by value.
    Post(Setting("api_url"), form, [this, settingsKey](int32 status, const std::string& body) {
        if (status != 200 || body.empty() || IsRefusal(body)) {
            ZKLog(3, kLogNETW, "cQXPastebin - creating a paste failed (%d %s): %s", status,
                  ZKNet::HttpStatusText(static_cast<uint32>(status)), body.substr(0, 200).c_str());
            return;
        }
        ZKLog(4, kLogNETW, "cQXPastebin - paste created: %s", body.c_str());
        // Makes the list due again, so that the new paste shows up without waiting out the old
        // interval.
        mNextList = GetFrameworkTime(kTimeMilliseconds);
        if (mEvents.Get() != nullptr) {
            tAutoRefCount<cChannelMsg> line(new ZK_NEW(kMemEvents, cChannelMsg::kName) cChannelMsg());
            if (line.Get() != nullptr) {
                line->mService = "qx";
                line->mNick = "qx";
                line->mFlags = kChannelMsgModerated | kChannelMsgReply;
                // On success the body is the paste's address, which goes to the chat as it came.
                line->mText = body.c_str();
                mEvents->PostEvent(line.Get());
            }
        }
        // Data queries may name a setting for the address, such as "cmdslist"; the tokens pass an
        // empty key. It is written to the application's configuration, not the plugin's.
        if (!settingsKey.empty()) {
            cIFramework* fw = VQ() != nullptr ? VQ()->Framework() : nullptr;
            cIConfig* app = fw != nullptr ? fw->GetConfig() : nullptr;
            if (app != nullptr) app->SetString(cAssetKey::FromText(settingsKey.c_str()), body.c_str());
        }
    });
}

void cQXPastebin::DeletePaste(const std::string& pasteKey) {
    if (Setting("api_user_key").empty() || pasteKey.empty()) return;
    std::string form = AccountForm();
    Pair(form, "api_option", "delete");
    Pair(form, "api_paste_key", Encoded(pasteKey));
    Post(Setting("api_url"), form, [this](int32 status, const std::string& body) {
        // An empty body is accepted here, unlike in CreatePaste, because nothing is read from the
        // answer.
        if (status == 200 && !IsRefusal(body)) {
            // The row stays in mPastes until the next list, made due here, replaces it.
            mNextList = GetFrameworkTime(kTimeMilliseconds);
            return;
        }
        ZKLog(3, kLogNETW, "cQXPastebin - deleting a paste failed (%d %s): %s", status,
              ZKNet::HttpStatusText(static_cast<uint32>(status)), body.substr(0, 200).c_str());
    });
}

void cQXPastebin::ListPastes() {
    if (Setting("api_user_key").empty() || mNextList >= GetFrameworkTime(kTimeMilliseconds)) return;
    // The largest value holds back further lists while this one is unanswered; OnListAnswer sets
    // the real time.
    mNextList = ~0ull;
    std::string form = AccountForm();
    Pair(form, "api_option", "list");
    Pair(form, "api_results_limit", "100");
    Post(Setting("api_url"), form,
         [this](int32 status, const std::string& body) { OnListAnswer(status, body); });
}

void cQXPastebin::OnListAnswer(int32 status, const std::string& body) {
    const uint64 now = GetFrameworkTime(kTimeMilliseconds);
    if (status != 200 || IsRefusal(body)) {
        // The list stands as it was. (An empty account's "No pastes found." parses as no paste.)
        ZKLog(3, kLogNETW, "cQXPastebin - listing the pastes failed (%d %s): %s", status,
              ZKNet::HttpStatusText(static_cast<uint32>(status)), body.substr(0, 200).c_str());
        // Tries again after the interval worked out by the last list that succeeded, not at once.
        mNextList = now + mListInterval;
        return;
    }
    std::vector<cQXPastebinPaste> pastes;
    // The pastes are gathered apart from mPastes, which is replaced once they are sorted.
    cXmlPastebin reader([&pastes](const cQXPastebinPaste& p) { pastes.push_back(p); });
    if (!reader.ReadList(body)) ZKLog(3, kLogNETW, "cQXPastebin - the paste list is not well-formed; kept what was read");
    // Soonest expiry first, pastes that never expire last; the next list follows the first
    // paste that expires, within a minute and a day.
    std::stable_sort(pastes.begin(), pastes.end(), [](const cQXPastebinPaste& a, const cQXPastebinPaste& b) {
        // Zero stands for no expiry and would sort first, so it counts as the largest value: dates
        // 0, 1700000600 and 1700000030 end up as 1700000030, 1700000600, 0.
        const uint64 ea = a.mExpireDate == 0 ? ~0ull : a.mExpireDate;
        const uint64 eb = b.mExpireDate == 0 ? ~0ull : b.mExpireDate;
        return ea < eb;
    });
    const int64 wall = ZKTime::Now();
    // Stands when no paste has an expiry still to come, as with an empty account.
    uint64 interval = kMaxListIntervalMs;
    for (const cQXPastebinPaste& p : pastes)
        if (p.mExpireDate != 0 && static_cast<int64>(p.mExpireDate) > wall) {
            // The list is sorted, so the first date still ahead is the soonest. Dates are in
            // seconds and the interval in milliseconds.
            interval = (p.mExpireDate - static_cast<uint64>(wall)) * 1000ull;
            break;
        }
    // A paste expiring in 30 s gives 30000, raised to 60000; one expiring in 1001 s gives 1001000,
    // which stays.
    mListInterval = std::clamp(interval, kMinListIntervalMs, kMaxListIntervalMs);
    mPastes = std::move(pastes);
    mNextList = now + mListInterval;
}
