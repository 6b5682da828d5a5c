#pragma once
// One custom chat command, a row of qxcmds_cmd: the command text whose first word viewers type,
// who may run it, its cooldown and cost, and the reply script.
#include <functional>
#include <string>

#include <json/value.h>

#include "dbbinding.h"
#include "dbinterfaces.h"
#include "dbpredicate.h"
#include "qxdate.h"
#include "qxuserlevels.h"
#include "zkiconfig.h"

// roles holds the viewer role bits (eQXRole); the admin forms name five of them forViewer,
// forFollow, forSub, forMod and forStreamer.
// The "last run" a page shows: a command or event never run holds the unset date, read "never".
inline std::string LastRunText(const qxdate::tDate& ts) {
    return qxdate::IsSetDate(ts) ? std::string(ts.GetString().GetString()) : std::string("never");
}

class cDBQuerySelectById_Cmd;
class cDBQuerySelectByCmd_Cmd;
class cDBQueryUpdate_Cmd;
class cDBQueryUpdateRun_Cmd;
namespace qxdb {
template <class Q>
class cKeptQuery;
}

class cQXCmds_Cmd : public tAtomicUnknown<cIDBBinding> {
public:
    static constexpr int kCategoryBytes = 256;
    static constexpr int kDescBytes = 2048;
    static constexpr int kCmdBytes = 256;
    static constexpr int kAliasesBytes = 2048;
    static constexpr int kScriptBytes = 16000;
    static constexpr int kViewerBytes = 64;
    static constexpr int32 kSchemaVersion = 3;
    // A stored definition without a version tag is this version.
    static constexpr int32 kUntaggedVersion = 2;

    cQXCmds_Cmd();
    cQXCmds_Cmd(const cQXCmds_Cmd& other);
    // Copies every column (aliases too), not the row count.
    cQXCmds_Cmd& operator=(const cQXCmds_Cmd& other);

    // Creates the table, or rebuilds an older one keeping its rows. False when a rebuild failed.
    static bool CreateTable(cIDBConnection* connection);
    static cZKString GetCreateText();
    // The columns carried over from a stored table of that version.
    static void GetUpgradeColumns(int32 version, cZKString& list);
    // A grid request's predicate: only the table's columns may be sorted and filtered by.
    static cDBPredicate GridPredicate(cIConfig& form);

    // Id 0 answers false. mId becomes id even when no row has it.
    // The lookups take a statement the caller keeps between calls (a path that runs per chat
    // line) or, without one, make their own.
    bool SelectById(uint32 id, qxdb::cKeptQuery<cDBQuerySelectById_Cmd>* kept = nullptr);
    // The command whose first word equals `word` ignoring ASCII case; false (record untouched)
    // when none does or word is empty.
    bool SelectByCmd(const cZKString& word, qxdb::cKeptQuery<cDBQuerySelectByCmd_Cmd>* kept = nullptr);
    // Walks the rows the predicate selects; mCount becomes the number of all rows. False with an
    // empty onRow, an empty table or no row selected.
    bool SelectAll(const cDBPredicate& predicate, std::function<bool()> onRow);
    // Inserts (mId NULL; sets mId) or updates. False, with nothing written, when a text was
    // longer than its column. An update may run on a kept statement.
    bool Save(qxdb::cKeptQuery<cDBQueryUpdate_Cmd>* keptUpdate = nullptr);
    // Stores the run count and time of a stored command (mId set); the other columns stay as
    // they are in the table.
    bool SaveRun(qxdb::cKeptQuery<cDBQueryUpdateRun_Cmd>* kept = nullptr);
    static bool Delete(uint32 id);
    static void DeleteAll();

    bool ToJson(Json::Value& object);
    // The six cells of an admin grid row; texts HTML-escaped.
    bool ToHtmlRow(Json::Value& cells);
    bool FromForm(cIConfig& form);

    // The cmd text up to its first blank, tab, carriage return or line feed.
    cZKString GetCommandWord() const;
    bool HasRole(uint32 roles) const { return (mRoles.Get() & roles) != 0; }
    // True when cooldown is 0 or at least cooldown whole seconds passed since executionts (UTC).
    bool IsCooldownElapsed() const;
    // The whole name equal to restricttoviewer, ignoring ASCII case.
    bool IsRestrictedTo(const cZKString& name) const;
    bool HasViewerRestriction() const { return mRestrictToViewer.Get().Length() != 0; }
    uint32 GetRoles() const { return mRoles.Get(); }
    void SetRoles(uint32 roles) { mRoles.Set(roles); }
    // A text was refused for being longer than its column.
    bool HasOverflow() const;

    ZKDBSQLite::cBoundType<unsigned int, 8> mId;
    ZKDBSQLite::cBoundUTF8<kCategoryBytes> mCategory;
    ZKDBSQLite::cBoundUTF8<kDescBytes> mDesc;
    ZKDBSQLite::cBoundUTF8<kCmdBytes> mCmd;
    ZKDBSQLite::cBoundUTF8<kAliasesBytes> mAliases;
    ZKDBSQLite::cBoundType<unsigned int, 8> mRoles;
    ZKDBSQLite::cBoundUTF8<kViewerBytes> mRestrictToViewer;
    ZKDBSQLite::cBoundType<bool, 1> mEnableCmd;
    ZKDBSQLite::cBoundType<bool, 1> mEnableExactMatch;
    ZKDBSQLite::cBoundType<bool, 1> mEnableWhisperReply;
    ZKDBSQLite::cBoundType<bool, 1> mLocalOnlyChatOutput;
    ZKDBSQLite::cBoundType<unsigned int, 8> mCooldown;
    ZKDBSQLite::cBoundType<unsigned int, 8> mCurrencyId;
    ZKDBSQLite::cBoundType<unsigned int, 8> mCurrencyCost;
    ZKDBSQLite::cBoundType<unsigned int, 8> mExecutionCount;
    ZKDBSQLite::cBoundDateTime<15> mExecutionTs;
    ZKDBSQLite::cBoundUTF8<kScriptBytes> mScript;
    uint32 mCount;
};
