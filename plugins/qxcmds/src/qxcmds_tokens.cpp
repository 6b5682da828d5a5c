// The plugin's script tokens: command help and reference, starting a local helper, calling a web
// address, editing a command and defining text tokens from chat.
#include <arpa/inet.h>
#include <json/value.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "config.h"
#include "config_model.h"
#include "qxaccount_iface.h"
#include "qxcmds.h"
#include "qxcmds_keys.h"
#include "qxcmds_model.h"
#include "qxdataquery.h"
#include "qxviewer_model.h"
#include "zkapplication.h"
#include "zkassert.h"
#include "zkcom_api.h"
#include "zkframework.h"
#include "zkhttphelpers.h"
#include "zkhttprequest.h"
#include "zklog.h"
#include "zkmemory.h"
#include "zknetevents.h"
#include "zknetman.h"
#include "zkplatform_net.h"
#include "zkplatform_spawn.h"
#include "zkprocess.h"
#include "zkservice.h"
#include "zktime.h"

namespace {

using namespace qxcmds;

constexpr size_t kFullCmdColumnWidth = 32;

cZKString Param(cIConfig* params, const char* name) { return params->GetString(cAssetKey::FromText(name)); }

cIConfig* AppConfig() {
    cIFramework* fw = VQ() != nullptr ? VQ()->Framework() : nullptr;
    return fw != nullptr ? fw->GetConfig() : nullptr;
}

cIApplication* App() {
    cIFramework* fw = VQ() != nullptr ? VQ()->Framework() : nullptr;
    return fw != nullptr ? fw->GetApplication() : nullptr;
}

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The entries of an allow-list setting: one per line, or separated by ';' or ','; blanks around
// an entry do not count.
std::vector<std::string> AllowList(cIConfig* config, const cAssetKey& key) {
    std::vector<std::string> out;
    if (config == nullptr) return out;
    const cZKString& text = config->GetString(key);
    std::string entry;
    auto flush = [&out, &entry] {
        const size_t a = entry.find_first_not_of(" \t\r");
        if (a != std::string::npos) out.push_back(entry.substr(a, entry.find_last_not_of(" \t\r") - a + 1));
        entry.clear();
    };
    for (size_t i = 0; i < text.Length(); ++i) {
        const char c = text.GetString()[i];
        if (c == '\n' || c == ';' || c == ',')
            flush();
        else
            entry += c;
    }
    flush();
    return out;
}

// A command line split into words; a word in double quotes may hold blanks.
std::vector<std::string> SplitCommandLine(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        std::string word;
        if (line[i] == '"') {
            const size_t close = line.find('"', i + 1);
            word = line.substr(i + 1, close == std::string::npos ? std::string::npos : close - i - 1);
            i = close == std::string::npos ? line.size() : close + 1;
        } else {
            const size_t end = line.find_first_of(" \t", i);
            word = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
            i = end == std::string::npos ? line.size() : end;
        }
        words.push_back(word);
    }
    return words;
}

bool IsInternalIPv4(uint32 hostOrder) {
    const uint32 a = hostOrder >> 24;
    const uint32 b = (hostOrder >> 16) & 0xFF;
    return a == 0 || a == 10 || a == 127 || (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) ||
           (a == 192 && b == 168) || (a == 100 && b >= 64 && b <= 127);
}

bool IsInternalIPv6(const in6_addr& v6) {
    const uint8* p = v6.s6_addr;
    static const uint8 kZero[16] = {};
    if (std::memcmp(p, kZero, 15) == 0 && (p[15] == 0 || p[15] == 1)) return true;  // :: and ::1
    if (p[0] == 0xfe && (p[1] & 0xc0) == 0x80) return true;                         // fe80::/10
    if ((p[0] & 0xfe) == 0xfc) return true;                                         // fc00::/7
    static const uint8 kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(p, kMapped, 12) == 0)
        return IsInternalIPv4((uint32(p[12]) << 24) | (uint32(p[13]) << 16) | (uint32(p[14]) << 8) | p[15]);
    return false;
}

// An address text of either family; false (and *internal untouched) when it is no address.
bool AddressIsInternal(const std::string& text, bool* internal) {
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        *internal = IsInternalIPv4(ntohl(v4.s_addr));
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        *internal = IsInternalIPv6(v6);
        return true;
    }
    return false;
}

// The host of an http or https URL (lower case, without user, port or brackets); false for any
// other scheme or a URL without host.
bool UrlHost(const std::string& url, std::string& host) {
    const std::string lower = Lower(url);
    size_t start;
    if (lower.compare(0, 7, "http://") == 0)
        start = 7;
    else if (lower.compare(0, 8, "https://") == 0)
        start = 8;
    else
        return false;
    const size_t end = lower.find_first_of("/?#\\", start);
    std::string authority = lower.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) authority = authority.substr(at + 1);
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) return false;
        host = authority.substr(1, close - 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    while (!host.empty() && host.back() == '.') host.pop_back();
    return !host.empty();
}

// Why the address may not be called ("" when it may): loopback, link-local and private
// addresses, also behind a name, are the streamer's own network.
std::string UrlRefusal(const std::string& url, const std::vector<std::string>& allowed) {
    std::string host;
    if (!UrlHost(url, host)) return "not an http or https address";
    for (const std::string& a : allowed)
        if (Lower(a) == host) return "";
    bool internal = false;
    if (AddressIsInternal(host, &internal)) return internal ? "an internal address" : "";
    if (host == "localhost" || (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0))
        return "an internal address";
    std::vector<ZKPlatform::cNetAddrEntry> entries;
    if (ZKPlatform::NetQueries().Resolve(host, entries) != 0 || entries.empty()) return "a name that does not resolve";
    for (const auto& e : entries) {
        if (e.mFamily == AF_INET && IsInternalIPv4(ntohl(e.mIPv4))) return "a name of an internal address";
        if (e.mFamily == AF_INET6 && AddressIsInternal(e.mText, &internal) && internal)
            return "a name of an internal address";
    }
    return "";
}

bool CallsProgramOrAddress(const cZKString& script) {
    const std::string lower = Lower(std::string(script.GetString(), script.Length()));
    return lower.find("qxcmds_run") != std::string::npos || lower.find("qxcmds_url") != std::string::npos;
}

}  // namespace

cZKString cQXCmds::TokenHelp(const cZKString&, cIConfig* params) {
    if (params == nullptr) return cZKString("");
    cQXCmds_Cmd cmd;
    const cZKString wanted = Param(params, "cmdid");
    const uint32 id = params->GetUint32(cAssetKey::FromText("cmdid"), 0);
    if ((id != 0 && cmd.SelectById(id)) || cmd.SelectByCmd(wanted)) {
        cZKString out;
        if (cmd.mCurrencyId.Get() != 0) {
            cIQXAccount* account = nullptr;
            cIApplication* app = App();
            if (app != nullptr && app->QueryPluginInterface(cIQXAccount::kIID, reinterpret_cast<void**>(&account)) &&
                account != nullptr) {
                out.Format("(costs %d %s ) ", static_cast<int>(cmd.mCurrencyCost.Get()),
                           account->GetCurrencyName(cmd.mCurrencyId.Get()).GetString());
                account->Release();
            }
        }
        out.AppendString(cmd.mCmd.Get());
        if (cmd.mDesc.Get().Length() != 0) {
            out.Append(" :: ");
            out.AppendString(cmd.mDesc.Get());
        } else {
            out.Append(" does something.");
        }
        return out;
    }
    cQXViewer viewer;
    const bool known = viewer.SelectById(params->GetUint32(cAssetKey::FromText("viewerid"), 0));
    const uint32 roles = known ? viewer.GetRoles() : 0;
    const cZKString nick = known ? viewer.GetNick() : cZKString("");
    cZKString out;
    cDBPredicate predicate;
    predicate.mWhere = "enablecmd>0";
    predicate.SetOrderBy(cZKString("cmd"), cZKString("asc"));
    cmd.SelectAll(predicate, [&] {
        const bool listed = cmd.HasViewerRestriction() ? cmd.IsRestrictedTo(nick) : cmd.HasRole(roles);
        if (listed) {
            out.AppendString(cmd.GetCommandWord());
            out.Append(", ");
        }
        return true;
    });
    if (out.Length() >= 2) out = out.Left(out.Length() - 2);
    return out;
}

cZKString cQXCmds::TokenCommands(const cZKString&, cIConfig* params) {
    if (params == nullptr) return cZKString("");
    cIConfig* app = AppConfig();
    if (app != nullptr) {
        const cZKString& address = app->GetString(cAssetKey::FromText("cmdslist"));
        if (address.Length() != 0) {
            cZKString out("Command reference:  ");
            out.AppendString(address);
            return out;
        }
    }
    cIApplication* application = App();
    if (application != nullptr && mEvents.Get() != nullptr && application->GetPlugin(cZKString("qxpastebin"), nullptr)) {
        tAutoRefCount<cDataQuery> q(new ZK_NEW_TOP(kMemEvents, cDataQuery::kName) cDataQuery());
        if (q.Get() != nullptr) {
            q->mSource = GetId();
            q->mTarget = "qxpastebin";
            q->mAction = "create";
            cZKString title;
            title.Format("Command Reference for %s",
                         app != nullptr ? app->GetString(cAssetKey::FromText("streamer")).GetString() : "");
            q->mParameters.SetString(cAssetKey::FromText("id"), cZKString("cmdslist"));
            q->mParameters.SetString(cAssetKey::FromText("title"), title);
            q->mParameters.SetUint32(cAssetKey::FromText("expiry"), 2);
            cZKString& body = q->mText;
            body = "List of common commands\n     ";
            body.Append("COMMAND");
            for (size_t i = 7; i < kFullCmdColumnWidth; ++i) body.AppendChar(' ');
            body.Append("DESC\n");
            cQXCmds_Cmd cmd;
            cDBPredicate predicate;
            predicate.mWhere = "enablecmd>0";
            cmd.SelectAll(predicate, [&] {
                const uint32 roles = cmd.GetRoles();
                if (cmd.HasViewerRestriction() || (roles & (kRoleViewer | kRoleFollower | kRoleSubscriber |
                                                            kRoleModerator)) == 0)
                    return true;
                if (roles & (kRoleViewer | kRoleFollower))
                    body.Append("ALL  ");
                else if (roles & kRoleSubscriber)
                    body.Append("SUB  ");
                else
                    body.Append("MOD  ");
                body.AppendString(cmd.mCmd.Get());
                for (size_t i = cmd.mCmd.Get().Length(); i < kFullCmdColumnWidth; ++i) body.AppendChar(' ');
                body.AppendString(cmd.mDesc.Get());
                body.Append("\n");
                return true;
            });
            const cZKSystemTime now = ZKTime::GetSystemTime();
            body.AppendFormat("generated [%02d-%02d-%02d %02d:%02d:%02d]", now.mYear, now.mMonth, now.mDay, now.mHour,
                              now.mMinute, now.mSecond);
            mEvents->PostEvent(q.Get());
        }
    }
    return cZKString("Compiling command reference...");
}

cZKString cQXCmds::TokenRun(const cZKString&, cIConfig* params) {
    if (params == nullptr || mScript.Get() == nullptr) return cZKString("");
    const cZKString line = Param(params, "commandline");
    const cZKString failed("qxcmds_run: failed to launch. ");
    // What a viewer typed is never the program nor its command line.
    if (IsViewerValue(line)) {
        ZKLog(6, kLogMAIN, "qxcmds_run: FAILED to launch a command line that a viewer gave");
        return failed;
    }
    cZKString expanded;
    mScript->ExpandEnvironment(expanded, line);
    const std::vector<std::string> argv = SplitCommandLine(std::string(expanded.GetString(), expanded.Length()));
    bool listed = false;
    if (!argv.empty())
        for (const std::string& allowed : AllowList(mConfig.Get(), kKeyRunAllow))
            if (allowed == argv[0]) listed = true;
    int err = 0;
    if (!listed) {
        ZKLog(6, kLogMAIN, "qxcmds_run: FAILED to launch %s (the program is not on the list qxcmds_run_allow)",
              expanded.GetString());
        return failed;
    }
    if (!ZKPlatform::SpawnProcess(argv, nullptr, nullptr, &err)) {
        ZKLog(6, kLogMAIN, "qxcmds_run: FAILED to launch %s", expanded.GetString());
        return failed;
    }
    ZKLog(6, kLogMAIN, "qxcmds_run: %s", expanded.GetString());
    return cZKString("");
}

cZKString cQXCmds::TokenUrl(const cZKString&, cIConfig* params) {
    if (params == nullptr) return cZKString("");
    const cZKString url = Param(params, "url");
    if (url.Length() == 0) return cZKString("");
    cZKString form;
    auto pair = [&](const char* k, const char* v) {
        const cZKString key = Param(params, k);
        const cZKString value = Param(params, v);
        if (key.Length() == 0 || value.Length() == 0) return false;
        if (form.Length() != 0) form.AppendChar('&');
        // Keys are encoded too: one a viewer gave must not add pairs of its own.
        form.AppendString(key.UriEncode());
        form.AppendChar('=');
        form.AppendString(value.UriEncode());
        return true;
    };
    if (pair("a-k", "a-v") && pair("b-k", "b-v")) pair("c-k", "c-v");
    const cZKString method = Param(params, "method");
    uint32 verb;
    if (method == "post")
        verb = cZKHttpRequest::kMethodPost;
    else if (method == "get")
        verb = cZKHttpRequest::kMethodGet;
    else
        return cZKString("unknown method");
    if (IsViewerValue(url)) {
        ZKLog(5, kLogNETW, "qxcmds_url: refused an address that a viewer gave");
        return cZKString("");
    }
    const std::string refusal = UrlRefusal(std::string(url.GetString(), url.Length()), AllowList(mConfig.Get(), kKeyUrlAllow));
    if (!refusal.empty()) {
        ZKLog(5, kLogNETW, "qxcmds_url: refused %s (%s; see qxcmds_url_allow)", url.GetString(), refusal.c_str());
        return cZKString("");
    }
    tAutoRefCount<cIZKNetMan> net = ZKServiceRef<cIZKNetMan>(kSID_NetMan);
    if (net.Get() == nullptr) {
        ZKLog(5, kLogNETW, "qxcmds_url: no network manager; %s not called", url.GetString());
        return cZKString("");
    }
    const bool post = verb == cZKHttpRequest::kMethodPost;
    net->SendHTTP({}, verb, url, post ? cZKString("") : form, post ? form : cZKString(""),
                  cZKString("application/x-www-form-urlencoded;charset=UTF-8"), &cQXCmds::qxcmds_url_post, {}, false);
    return cZKString("");
}

int cQXCmds::qxcmds_url_post(cZKEvent_OnPacket* event) {
    if (event == nullptr) return 1;
    const int32 status = event->GetStatusCode();
    if (status == 200) {
        Json::Value ignored;
        if (event->GetJson(ignored))
            ZKDebugLog("qxcmds_url_post() got response");
        else
            ZKLog(6, kLogNETW, "qxcmds_url_post() the answer is not JSON");
    } else {
        ZKLog(5, kLogNETW, "qxcmds_url_post (%d) %s", status, ZKNet::GetHttpStatusText(static_cast<uint32>(status)).GetString());
    }
    return 1;
}

cZKString cQXCmds::TokenUpdate(const cZKString& name, cIConfig* params) {
    if (params == nullptr) return cZKString("");
    const cZKString word = Param(params, "cmd");
    const cZKString field = Param(params, "field");
    const cZKString value = Param(params, "value");
    cQXCmds_Cmd cmd;
    cZKString out;
    if (!cmd.SelectByCmd(word)) {
        if (word.Length() != 0) {
            out.Format("unknown cmd %s", word.GetString());
        } else {
            out.Format("usage: %s {command} [default=status | {field}] [default=display current value | {value}] --- ",
                       name.GetString());
            out.Append(" {command == first term in a custom command},  {field => enabled, {1|0} | desc, {new "
                       "description} | cmd, {new command string} | script, {new script}");
        }
        return out;
    }
    const char* w = word.GetString();
    if (field == "enable") {
        if (value.Length() == 0) {
            out.Format("%s: enabled = %s", w, cmd.mEnableCmd.Get() ? "true" : "false");
        } else if (value == "0" || value == "1") {
            cmd.mEnableCmd.Set(value.ToUint32(10) != 0);
            cmd.Save();
        }
    } else if (field == "desc") {
        if (value.Length() == 0)
            out.Format("%s: desc = %s", w, cmd.mDesc.Get().GetString());
        else {
            cmd.mDesc.Set(value);
            cmd.Save();
        }
    } else if (field == "cmd") {
        if (value.Length() == 0)
            out.Format("%s: cmd = %s", w, cmd.mCmd.Get().GetString());
        else {
            cmd.mCmd.Set(value);
            cmd.Save();
        }
    } else if (field == "script") {
        if (value.Length() == 0) {
            out.Format("%s: script = %s", w, cmd.mScript.Get().GetString());
        } else if (CallsProgramOrAddress(value)) {
            // Editing from chat must not become a way to start programs or call addresses.
            ZKLog(5, kLogMAIN, "qxcmds_update: the new script of %s calls qxcmds_run or qxcmds_url; not stored", w);
            out.Format("%s: script refused", w);
        } else {
            cmd.mScript.Set(value);
            cmd.Save();
        }
    } else if (field.Length() != 0) {
        out.Format("%s: unsupported field %s", w, field.GetString());
    } else {
        out.Format("%s: enabled=%s, exeCnt=%d", w, cmd.mEnableCmd.Get() ? "true" : "false",
                   static_cast<int>(cmd.mExecutionCount.Get()));
    }
    return out;
}

cZKString cQXCmds::TokenUserToken(const cZKString&, cIConfig* params) {
    if (params == nullptr || mScript.Get() == nullptr) return cZKString("");
    const cZKString action = Param(params, "action");
    const cZKString field = Param(params, "field");
    const cZKString value = Param(params, "value");
    cIVQScript::tTokenMap& tokens = mScript->GetTokens();
    const cAssetKey key = cAssetKey::FromText(field.GetString());
    auto own = std::find(mUserTokens.begin(), mUserTokens.end(), field);
    // Only tokens made here may be replaced or removed: the plugins' tokens are not chat's.
    const bool taken = tokens.find(key) != tokens.end() && own == mUserTokens.end();
    cZKString out;
    if (action == "add" && field.Length() != 0 && value.Length() != 0) {
        if (taken) {
            out.Format("token %s refused", field.GetString());
            return out;
        }
        tokens[key] = cToken(value);
        if (own == mUserTokens.end()) mUserTokens.push_back(field);
        out.Format("token %s added", field.GetString());
    } else if ((action == "del" || action == "delete") && field.Length() != 0) {
        if (tokens.find(key) == tokens.end()) return out;
        if (taken) {
            out.Format("token %s refused", field.GetString());
            return out;
        }
        tokens.erase(key);
        mUserTokens.erase(own);
        out.Format("token %s deleted", field.GetString());
    }
    return out;
}
