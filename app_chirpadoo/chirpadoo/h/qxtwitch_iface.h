#pragma once
// The Twitch plugin's interface for other plugins (interface id 398), found with
// cIApplication::QueryPluginInterface. Its operations follow those of cIPlugin in this order.
#include "zkiids.h"
#include "zkplugin.h"
#include "zkstring.h"

class cIQXTwitch : public cZKPlugin {
public:
    static constexpr uint32 kIID = kIID_cIQXTwitch;

    // True when the text was sent, false when it was queued.
    virtual bool SendChannelMessage(const cZKString& channel, const cZKString& text) = 0;
    virtual bool SendWhisper(const cZKString& channel, const cZKString& target, const cZKString& text) = 0;
    // The result of the send.
    virtual bool JoinChannel(const cZKString& channel) = 0;
    // The chat modes: each sends its command to the configured channel and answers true;
    // 0 seconds switches slow mode off.
    virtual bool SetSlowMode(uint32 seconds) = 0;
    virtual bool SetSubscribersOnly(bool on) = 0;
    virtual bool SetR9kMode(bool on) = 0;
    virtual bool SetEmoteOnly(bool on) = 0;
};
