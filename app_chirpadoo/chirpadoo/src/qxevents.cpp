#include "qxevents.h"

#include "config_model.h"
#include "qxdatabase.h"
#include "qxviewer_model.h"

cChannelMsg::cChannelMsg() : cZKEvent(kIID), mWrites(ZKOpenWriteRecord()) {
    // Every maker of a line (a command, a timer, a greeting, an alert, a connector) is judged by
    // the same rule: all the work that made it wrote must be stored for it to be said.
    if (const cZKWriteScope* making = cZKWriteScope::Innermost()) mMadeIn = making->Windows();
}

cChannelMsg::~cChannelMsg() = default;

bool QXConnectorTakes(const cChannelMsg& msg, const cZKString& ownId, bool takesQX) {
    if (msg.mTargetService.Length() > 0) {
        if (msg.mTargetService == ownId) return true;
        if (msg.mTargetService == *GetQXString()) {
            if (takesQX) return true;
        } else {
            // Addressed to another connector: a reply or notice belongs to that chat alone.
            return false;
        }
    }
    if (msg.HasFlag(kChannelMsgCommandId) || msg.HasFlag(kChannelMsgLocal)) return false;
    return !(msg.mService == ownId);
}

void QXAddressReply(const cChannelMsg& answered, cChannelMsg& reply) {
    reply.mService = *GetQXString();
    reply.mNick = *GetQXString();
    reply.mTargetService = answered.mService;
    reply.mChannelId = answered.mChannelId;
    reply.mChannel = answered.mChannel;
    reply.mChatId = answered.mChatId;
    reply.mTarget = answered.mNick;
    reply.mFlags = kChannelMsgModerated | kChannelMsgReply;
}
