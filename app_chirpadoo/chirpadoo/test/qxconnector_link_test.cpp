// What the connectors share for "!link" and relayed lines: the attempt window per user and the
// relayed line's form; merging viewers runs in the connectors' link tests on real tables.
#include <gtest/gtest.h>

#include "qxconnector_link.h"
#include "zkapplication.h"
#include "zkmemory.h"
#include "zkframework.h"
#include "zkplugin.h"
#include "zktest_support.h"

namespace {

TEST(ConnectorLink, AttemptsAreCountedPerUserInAWindow) {
    qxconnectors::cLinkAttempts attempts(3, 1000);
    struct cTry {
        const char* mWho;
        uint64 mAt;
        bool mAllowed;
    } tries[] = {
        {"UCa", 0, true},
        {"UCa", 10, true},
        {"UCa", 999, true},
        {"UCa", 999, false},  // a fourth within the window
        {"UCb", 999, true},   // another user counts apart
        {"UCa", 1000, true},  // the first try left the window
        {"UCa", 1001, false},
        {"UCa", 1999, true},  // the tries at 10 and 999 left it
    };
    for (const cTry& t : tries)
        EXPECT_EQ(attempts.Take(cZKString(t.mWho), t.mAt), t.mAllowed) << t.mWho << " at " << t.mAt;
}

class cLabelled : public cZKPlugin {
public:
    bool Init(uint32) override { return true; }
    bool Shutdown() override { return true; }
    cZKString GetId() override { return cZKString("qxtwitch"); }
};

class cApp : public cZKApplication {
public:
    bool GetPlugin(const cZKString& id, cIPlugin** out) override {
        if (!(id == "qxtwitch")) return false;
        if (out != nullptr) {
            mPlugin->AddRef();
            *out = mPlugin.Get();
        }
        return true;
    }
    tAutoRefCount<cLabelled> mPlugin{new ZK_NEW(kMemMisc, "cLabelled") cLabelled()};
};

TEST(ConnectorLink, RelayedLinesNameTheServiceByItsLabel) {
    cZKTestProcessFramework process;
    ASSERT_NE(process.Get(), nullptr);
    // No such plugin: the id itself.
    EXPECT_STREQ(qxconnectors::RelayedLine(cZKString("qxother"), cZKString("bob"), cZKString("a$(crlf)b")).GetString(),
                 "[qxother] bob: a$(crlf)b");
    tAutoRefCount<cApp> app(new ZK_NEW(kMemSystem, "cApp") cApp());
    app->mPlugin->SetLabel(cZKString("Twitch"));
    process.Get()->SetApplication(app.Get());
    EXPECT_STREQ(qxconnectors::RelayedLine(cZKString("qxtwitch"), cZKString("bob"), cZKString("hi")).GetString(),
                 "[Twitch] bob: hi");
    process.Get()->SetApplication(nullptr);
}

// A viewer row keeps the service name it was stored with; messages to the viewer go to the
// connector of that service.
TEST(ConnectorLink, AViewersStoredServiceNamesItsConnector) {
    const std::pair<const char*, const char*> kCases[] = {
        {"twitch", "qxtwitch"}, {"youtube", "qxyoutube"}, {"discord", "qxdiscord"},
        {"qxtwitch", "qxtwitch"}, {"smashcast", "smashcast"}, {"", ""},
    };
    for (const auto& [stored, connector] : kCases)
        EXPECT_STREQ(qxconnectors::ConnectorOfService(cZKString(stored)).GetString(), connector) << stored;
}

}  // namespace
