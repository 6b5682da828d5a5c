#pragma once
// A websocket server stand-in for plugin tests: it keeps the protocol handlers and feeds a plugin
// registers (so a test can check that Shutdown removed them) and records what was sent.
#include <map>
#include <string>
#include <vector>

#include <json/json.h>

#include "vqwebsocketd.h"
#include "zknetevents.h"
#include "zktest_support.h"

class cVQTestWebSocketD : public tAtomicUnknownTwo<tZKTestService<cIVQWebSocketD>, cIZKService> {
public:
    void ForEachProtocol(const tProtocolChooser&) override {}
    void AddProtocolHandler(const cZKString& protocol, tAutoRefCount<CallbackBase> callback) override {
        mProtocols.emplace_back(protocol.GetString(), callback);
    }
    void RemoveProtocolHandlers(cIObject* owner) override {
        std::erase_if(mProtocols, [owner](const auto& entry) {
            return entry.second.Get() != nullptr && entry.second->IsOwner(owner);
        });
    }
    void RegisterFeed(const cZKString& name, const tFeedHandler& handler) override { mFeeds[name.GetString()] = handler; }
    void UnregisterFeed(const cZKString& name) override { mFeeds.erase(name.GetString()); }
    void ForEachFeed(const std::function<void(const cZKString&)>& visitor) override {
        for (const auto& feed : mFeeds) visitor(cZKString(feed.first.c_str()));
    }
    void Send(const cZKString& protocol, const cZKString& text) override {
        mSent.push_back(std::string(protocol.GetString()) + " " + text.GetString());
    }
    void SendJson(const cZKString& protocol, const Json::Value& message) override {
        mSent.push_back(std::string(protocol.GetString()) + " " + message.toStyledString());
    }
    void SendPluginData(const cZKString& protocol, const cZKString& plugin, Json::Value& data) override {
        mSent.push_back(std::string(protocol.GetString()) + " " + plugin.GetString() + " " + data.toStyledString());
    }
    uint32 GetClientCount(const cZKString&) override { return mClients; }
    // The JSON messages sent since the last call, parsed (their protocol left out); clears them.
    std::vector<Json::Value> TakeJson() {
        std::vector<Json::Value> out;
        for (const std::string& s : mSent) {
            Json::Value v;
            Json::Reader().parse(s.substr(s.find(' ') + 1), v);
            out.push_back(v);
        }
        mSent.clear();
        return out;
    }
    // The data sent on `protocol` for `plugin` since the last call, parsed; clears every
    // recorded send.
    std::vector<Json::Value> TakePluginData(const std::string& protocol, const std::string& plugin) {
        std::vector<Json::Value> out;
        const std::string head = protocol + " " + plugin + " ";
        for (const std::string& s : mSent) {
            if (s.compare(0, head.size(), head) != 0) continue;
            Json::Value v;
            Json::Reader().parse(s.substr(head.size()), v);
            out.push_back(v);
        }
        mSent.clear();
        return out;
    }
    // The connection event a client subscribing to `protocol` makes (`left`: leaving it), as a
    // plugin's protocol handler receives it.
    static tAutoRefCount<cZKEvent_OnConnection> Subscribed(const char* protocol, bool left = false) {
        tAutoRefCount<cZKEvent_OnConnection> e(new ZK_NEW(kMemEvents, "cZKEvent_OnConnection") cZKEvent_OnConnection());
        e->mRetryCount = static_cast<int32>(cZKString(protocol).GetHash());
        e->mResult = left ? cZKEvent_OnConnection::kDisconnect : cZKEvent_OnConnection::kSuccess;
        return e;
    }
    void RestrictToOverlay(uint32) override {}

    std::vector<std::pair<std::string, tAutoRefCount<CallbackBase>>> mProtocols;
    std::map<std::string, tFeedHandler> mFeeds;
    std::vector<std::string> mSent;
    // What GetClientCount answers for every protocol.
    uint32 mClients = 0;
};
