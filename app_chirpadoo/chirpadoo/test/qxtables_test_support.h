#pragma once
// A database test with the connection registered as the database service, so that the
// records reach it the way the program's code does. Tests that need an older table build it in
// the file with the sqlite3 library first and open the connection afterwards.
#include <string>

#include "dbbinding.h"
#include "dbtest_support.h"

namespace qxtest {

// A UTC time "YYYY-MM-DD hh:mm:ss".
inline cZKSystemTime Utc(const char* text) {
    ZKDBSQLite::cBoundDateTime<15> date;
    date.FromString(cZKString(text));
    return date.GetTime();
}

class TableTestBase : public dbtest::DbTestBase {
protected:
    void TearDown() override {
        if (mOpen) mC->Close();  // the last copy, before the folder goes
        DbTestBase::TearDown();
    }
    // Opens the connection on the test's file and offers it as service 326.
    void OpenService() {
        ASSERT_TRUE(OpenConnection(mC));
        ASSERT_TRUE(mFw->AddService(326, static_cast<cIZKService*>(mC.Get()), true));
        mOpen = true;
    }
    // Every row's values of the first column joined by '|', "" without rows.
    std::string Select(const std::string& sql) {
        cZKString out;
        const std::string wrapped = "SELECT ifnull(group_concat(v,'|'),'') FROM (" + sql + ")";
        if (!mC->SimpleQuery(cZKString(wrapped.c_str()), true, &out)) return "<error>";
        return out.GetString();
    }
    bool Exec(const std::string& sql) { return mC->SimpleQuery(cZKString(sql.c_str()), true, nullptr); }
    // Builds tables in the database file before the connection loads it.
    bool ExecOnFile(const std::string& sql) {
        dbtest::cRawDb raw(mDbPath);
        return raw.Exec(sql);
    }

    dbtest::cConnectionRef mC;
    bool mOpen = false;
};

}  // namespace qxtest
