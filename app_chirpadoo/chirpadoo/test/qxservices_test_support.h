#pragma once
// Plugin tests on the real event handler and script service: both made, started and offered as
// the framework's services (92 and 387). The test shuts them down.
#include <gtest/gtest.h>

#include <string>

#include "vqscript.h"
#include "zkeventhandler.h"
#include "zkframework.h"
#include "zkservice.h"

namespace qxtest {

// `eventsKnowFramework`: the handler reads the framework's clock and services as in the program.
inline void StartEventsAndScript(cIFramework* fw, tAutoRefCount<cZKEventHandler>& events,
                                 tAutoRefCount<cVQScript>& script, bool eventsKnowFramework = false) {
    events = new ZK_NEW(kMemSystem, "cZKEventHandler") cZKEventHandler();
    if (eventsKnowFramework) events->SetFramework(fw);
    ASSERT_TRUE(fw->AddService(kSID_EventHandler, events.Get(), true));
    ASSERT_TRUE(events->Init());
    script = new ZK_NEW(kMemSystem, "cVQScript") cVQScript();
    ASSERT_TRUE(script->Init());
    ASSERT_TRUE(fw->AddService(kSID_Script, script.Get(), true));
}

// Delivers what was posted (and what that posted in turn), at most `rounds` ticks of the handler.
inline void DeliverPosted(cZKEventHandler& events, uint32& tick, int rounds = 64) {
    float elapsed = 0.0f;
    for (int i = 0; i < rounds && events.GetQueueLength() > 0; ++i) events.OnTick(++tick, elapsed);
}

// The value of the script token `name`; "<none>" when there is no such token.
inline std::string TokenValue(cIVQScript& script, const char* name) {
    auto& tokens = script.GetTokens();
    auto it = tokens.find(cAssetKey::FromText(name));
    return it == tokens.end() ? "<none>" : it->second.mValue.GetString();
}

}  // namespace qxtest
