// The chat client's handling of received lines.
#include <algorithm>

#include "qxtwitch.h"
#include "zkconnection.h"
#include "zklog.h"
#include "zknetman.h"

bool cQXTwitch::WriteChatLine(const cZKString& line) {
    if (mNetMan.Get() == nullptr || mChatConnection.Get() == nullptr) return false;
    return mNetMan->SendMessage(mChatConnection.Get(), line);
}

void cQXTwitch::ExpectReplies(const std::vector<uint32>& expected, const std::vector<uint32>& errors) {
    mExpectedReplies.insert(mExpectedReplies.end(), expected.begin(), expected.end());
    mErrorReplies.insert(mErrorReplies.end(), errors.begin(), errors.end());
}

void cQXTwitch::ClearReplies() {
    mExpectedReplies.clear();
    mErrorReplies.clear();
}

bool cQXTwitch::IRC_OnMessage(cTwitchMessage& message) {
    switch (message.mCommandId) {
        case 0:
            ZKLog(5, kLogNETW, "cQXTwitch::IRC_OnMessage missing ID: %s", message.mCommand.GetString());
            return true;
        case cTwitchMessage::kPing: {
            // Answered at once: the server drops a client whose PONG waits behind chat lines.
            cZKString pong("PONG ");
            pong += message.Param(0);
            return mChat.SendRaw(pong);
        }
        case cTwitchMessage::kLoginFailed:
            ZKLog(5, kLogNETW, "twitch irc authentication failed. OATH token invalid");
            mStreamState = 10;
            // Chat stops for this run; the plugin setting stays as the user left it.
            mChatConnection = nullptr;
            SetIRCState(kIRCDisabled);
            break;
        case cTwitchMessage::kReconnect:
            ZKLog(5, kLogNETW, "IRC bot reconnect requested");
            SetIRCState(kIRCOffline);
            break;
        default:
            break;
    }
    if (!mExpectedReplies.empty()) {
        auto it = std::find(mExpectedReplies.begin(), mExpectedReplies.end(), message.mCommandId);
        if (it != mExpectedReplies.end()) mExpectedReplies.erase(it);
        if (mExpectedReplies.empty()) PostIRCMessage(kMsgIRCRepliesDone);
    }
    if (!mErrorReplies.empty() &&
        std::find(mErrorReplies.begin(), mErrorReplies.end(), message.mCommandId) != mErrorReplies.end()) {
        ZKLog(5, kLogNETW, "IRCClient: got an error!! %u", message.mCommandId);
        PostIRCMessage(kMsgIRCErrorReply);
    }
    return true;
}
