#pragma once
// What other plugins may ask of the Twitch connector, found through the plugin-interface lookup
// with id 398, so that they need not link the Twitch plugin.
#include "zkiids.h"
#include "zkplugin.h"
#include "zkstring.h"

// The slot order is the binary interface separately built plugins rely on.
class cIQXTwitch : public cZKPlugin {
public:
    static constexpr uint32 kIID = kIID_cIQXTwitch;

    // True when the text went out, false when it waits in the queue.
    virtual bool SendChannelMessage(const cZKString& channel, const cZKString& text) = 0;
    virtual bool SendWhisper(const cZKString& channel, const cZKString& target, const cZKString& text) = 0;
    virtual bool JoinChannel(const cZKString& channel) = 0;
    // Chat modes of the streamer's channel; 0 seconds switches slow mode off. Always true.
    virtual bool SetSlowMode(uint32 seconds) = 0;
    virtual bool SetSubscribersOnly(bool on) = 0;
    virtual bool SetR9kMode(bool on) = 0;
    virtual bool SetEmoteOnly(bool on) = 0;
};
