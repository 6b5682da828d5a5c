#pragma once
// The Hue tables' tests: the database service on a file in a temporary folder with the three
// tables made, a count of the statements SQLite starts, the SQL text a statement class builds,
// and a grid form.
#include <sqlite3.h>

#include <string>

#include "../../../app_chirpadoo/chirpadoo/test/qxtables_test_support.h"
#include "config.h"
#include "qxhue_model_device.h"
#include "qxhue_model_group.h"
#include "qxhue_model_scene.h"
#include "zkmemory.h"

namespace huetest {

class HueTableTest : public qxtest::TableTestBase {
protected:
    void SetUp() override {
        TableTestBase::SetUp();
        if (HasFatalFailure()) return;
        OpenService();
        ASSERT_TRUE(cQXHue_Device::CreateTable(mC.Get()));
        ASSERT_TRUE(cQXHue_Group::CreateTable(mC.Get()));
        ASSERT_TRUE(cQXHue_Scene::CreateTable(mC.Get()));
        sqlite3_trace_v2(mC->GetHandle(), SQLITE_TRACE_STMT, &HueTableTest::OnStatement, this);
    }
    void TearDown() override {
        if (mOpen) sqlite3_trace_v2(mC->GetHandle(), 0, nullptr, nullptr);
        TableTestBase::TearDown();
    }

    // The statements SQLite started since the last call.
    int TakeStatementCount() {
        const int n = mStatements;
        mStatements = 0;
        return n;
    }

    // The text that statement class Q builds on the connection.
    template <class Q>
    std::string SqlOf() {
        tAutoRefCount<Q> query(new ZK_NEW(kMemDatabase, Q::kName) Q());
        EXPECT_TRUE(query->Create(mC.Get())) << Q::kName;
        const std::string sql = query->GetSQL().GetString();
        query->Close();
        return sql;
    }

    // A grid request's form with the given fields (name, value, name, value...).
    static tAutoRefCount<cIConfig> Form(std::initializer_list<std::pair<const char*, std::string>> fields) {
        tAutoRefCount<cIConfig> form(cConfig::Create());
        for (const auto& [name, value] : fields) form->SetString(cAssetKey::FromText(name), value.c_str());
        return form;
    }

    // A predicate that selects the rows whose `column` equals `value`.
    static cDBPredicate Where(const char* column, const char* value) {
        cDBPredicate p;
        p.mWhere = cZKString(column);
        p.mWhere.Append("=?");
        p.AddWhereValue(cZKString(value));
        return p;
    }

private:
    static int OnStatement(unsigned, void* self, void*, void*) {
        ++static_cast<HueTableTest*>(self)->mStatements;
        return 0;
    }

    int mStatements = 0;
};

}  // namespace huetest
