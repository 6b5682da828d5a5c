#pragma once
// A database test for the Twitch plugin: the connection is service 326 with the application's
// viewer and configuration tables. Older tables are made with the sqlite3 program beforehand.
#include <cstdlib>
#include <string>

#include "config_model.h"
#include "dbtest_support.h"
#include "qxconnector_rows.h"
#include "qxviewer_model.h"
#include "twitchviewer_model.h"

namespace twitchtest {

class TwitchDbTest : public dbtest::DbTestBase {
protected:
    void SetUp() override {
        DbTestBase::SetUp();
        qxconnectors::ClearViewerTables();
    }
    void TearDown() override {
        if (mOpen) mC->Close();
        qxconnectors::ClearViewerTables();
        DbTestBase::TearDown();
    }
    // Opens the connection, offers it as the database service and makes the application tables.
    void OpenService(bool withTwitchTable = true) {
        ASSERT_TRUE(OpenConnection(mC));
        ASSERT_TRUE(mFw->AddService(326, static_cast<cIZKService*>(mC.Get()), true));
        mOpen = true;
        ASSERT_TRUE(cQXViewer::CreateTable(mC.Get()));
        ASSERT_TRUE(cPluginConfigRecord::CreateTable(mC.Get()));
        if (withTwitchTable) {
            ASSERT_TRUE(twitch::viewer::CreateTable(mC.Get()));
        }
    }
    // Runs SQL on the database file with the sqlite3 program (before the connection opens it).
    bool Cli(const std::string& sql) {
        const std::string script = Path("cli.sql");
        FILE* f = std::fopen(script.c_str(), "wb");
        if (f == nullptr) return false;
        std::fputs(sql.c_str(), f);
        std::fclose(f);
        const std::string command = "sqlite3 '" + mDbPath + "' < '" + script + "'";
        return std::system(command.c_str()) == 0;
    }
    std::string Select(const std::string& sql) {
        cZKString out;
        const std::string wrapped = "SELECT ifnull(group_concat(v,'|'),'') FROM (" + sql + ")";
        if (!mC->SimpleQuery(cZKString(wrapped.c_str()), true, &out)) return "<error>";
        return out.GetString();
    }
    bool Exec(const std::string& sql) { return mC->SimpleQuery(cZKString(sql.c_str()), true, nullptr); }

    dbtest::cConnectionRef mC;
    bool mOpen = false;
};

}  // namespace twitchtest
