// The connectors' viewer lookups: registered by id, replaced, removed, asked.
#include <gtest/gtest.h>

#include <set>

#include "qxconnector_lookup.h"

namespace {

// Registers small lambdas as viewer lookups under connector ids and checks the answer
// ConnectorHasViewer then gives. Registrations outlive the test that makes them, so the fixture
// clears them both before and after a test. The clearing afterwards matters for a lambda that
// captures a test's locals by reference, as those are gone once the test returns.
class ConnectorLookupTest : public ::testing::Test {
protected:
    void SetUp() override { qxconnectors::ClearViewerLookups(); }
    void TearDown() override { qxconnectors::ClearViewerLookups(); }
};

TEST_F(ConnectorLookupTest, RegisteredLookupAnswersForItsConnectorOnly) {
    std::set<uint32> known = {3, 7};
    uint32 asked = 0;
    ASSERT_TRUE(qxconnectors::RegisterViewerLookup(cZKString("qxfake"), [&](uint32 id) {
        asked = id;
        return known.count(id) > 0;
    }));
    EXPECT_TRUE(qxconnectors::ConnectorHasViewer(cZKString("qxfake"), 7));
    EXPECT_EQ(asked, 7u);
    EXPECT_FALSE(qxconnectors::ConnectorHasViewer(cZKString("qxfake"), 4));
    // Nothing is registered under qxother, so the answer is false although 7 is in the set that
    // the qxfake lookup uses.
    EXPECT_FALSE(qxconnectors::ConnectorHasViewer(cZKString("qxother"), 7));

    // A second registration replaces the first; removal leaves nothing to ask.
    ASSERT_TRUE(qxconnectors::RegisterViewerLookup(cZKString("qxfake"), [](uint32) { return false; }));
    EXPECT_FALSE(qxconnectors::ConnectorHasViewer(cZKString("qxfake"), 7));
    EXPECT_TRUE(qxconnectors::UnregisterViewerLookup(cZKString("qxfake")));
    // The result tells whether an entry was removed, so a second removal gives false.
    EXPECT_FALSE(qxconnectors::UnregisterViewerLookup(cZKString("qxfake")));
    EXPECT_FALSE(qxconnectors::ConnectorHasViewer(cZKString("qxfake"), 3));
}

TEST_F(ConnectorLookupTest, EmptyIdOrFunctionIsRefused) {
    EXPECT_FALSE(qxconnectors::RegisterViewerLookup(cZKString(""), [](uint32) { return true; }));
    EXPECT_FALSE(qxconnectors::RegisterViewerLookup(cZKString("qxfake"), qxconnectors::tViewerLinkLookup()));
    EXPECT_FALSE(qxconnectors::ConnectorHasViewer(cZKString("qxfake"), 1));
}

// A lookup may itself register or remove (a connector stopping while asked): no deadlock.
TEST_F(ConnectorLookupTest, LookupMayChangeTheRegistrations) {
    ASSERT_TRUE(qxconnectors::RegisterViewerLookup(cZKString("qxfake"), [](uint32) {
        // The lambda answers with the result of its own removal: true while its entry is there,
        // after which the next ask finds no entry.
        return qxconnectors::UnregisterViewerLookup(cZKString("qxfake"));
    }));
    EXPECT_TRUE(qxconnectors::ConnectorHasViewer(cZKString("qxfake"), 1));
    EXPECT_FALSE(qxconnectors::ConnectorHasViewer(cZKString("qxfake"), 1));
}

}  // namespace
