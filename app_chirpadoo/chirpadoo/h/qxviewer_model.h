#pragma once
// The application's viewer: one row of qxviewer per known viewer (nick, link token, notes,
// extra data, roles, the chat service and the viewer's account id there, creation and update
// times). cQXViewer is that row in memory and, through cIQXViewer, the viewer type of the whole
// program; the connectors' viewer records derive from it, keep their own rows linked to
// qxviewer by its id and override its load, save and event hooks.
#include <json/json.h>

#include <functional>

#include "dbbinding.h"
#include "dbinterfaces.h"
#include "dbpredicate.h"
#include "qxuserlevels.h"

class cDBQuerySelectById_QXViewer;
class cDBQueryInsert_QXViewer;
class cDBQuerySelectByToken_QXViewer;
class cDBQueryInsertWithUnusedToken_QXViewer;
namespace qxdb {
template <class Q>
class cKeptQuery;
}

class cIQXViewer : public cIDBBinding {
public:
    static constexpr uint32 kIID = kIID_cIQXViewer;

    // Role changes a connector learns from its service (ApplyRoleChange).
    enum eRoleChange : uint32 {
        kChangeViewer = 0,
        kChangeFollow = 1,
        kChangeUnfollow = 2,
        kChangeSubscribe = 3,
        kChangeUnsubscribe = 4,
        kChangeMod = 7,
        kChangeUnmod = 8,
        kChangeSetRoleX = 9,
        kChangeClearRoleX = 10,
        kChangeClearFlag128 = 11,
    };

    virtual uint32 GetId() const = 0;
    virtual const cZKString& GetNick() const = 0;
    virtual const cZKString& GetService() const = 0;
    virtual const cZKString& GetServiceId() const = 0;
    virtual bool SelectByNick(const cZKString& nick) = 0;
    virtual bool Save() = 0;
    virtual uint32 GetRoles() const = 0;
    // In memory only.
    virtual void SetRoles(uint32 roles) = 0;
    // Adds the viewer bit and stores the roles in the record's own table.
    virtual bool AddViewerRole() = 0;
    // A connector's hooks: each sets or clears its bit, counts the event in its own table and
    // stores it. The application's own record does nothing.
    virtual void Follow() = 0;
    virtual void Unfollow() = 0;
    virtual void Subscribe() = 0;
    virtual void Unsubscribe() = 0;
    virtual void Mod() = 0;
    virtual void Unmod() = 0;
    // The table that UpdateRoles and UpdateData write.
    virtual const char* GetTableName() const = 0;

    // Called on the application viewer with the connector's record of the same person (or
    // null): sets or clears the matching bit on both, runs the connector's hook and saves this
    // record. The result is that save's.
    bool ApplyRoleChange(uint32 kind, cIQXViewer* other);
    // Copies this (connector's) viewer's nick into the application viewer it links to, when
    // that viewer is of the same service and service id.
    void SyncQXViewerNick();
};

class cQXViewer : public tAtomicUnknownTwo<cIQXViewer, cIDBBinding> {
public:
    static constexpr int kNickBytes = 64;
    static constexpr int kTokenBytes = 8;
    static constexpr int kServiceBytes = 32;
    static constexpr int kServiceIdBytes = 128;
    static constexpr int kNotesBytes = 2048;
    static constexpr int kDataBytes = 2048;
    static constexpr int32 kSchemaVersion = 3;
    static constexpr int32 kDefaultVersion = 2;
    // Letters of the link token (no Z or z).
    static constexpr const char* kTokenAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYabcdefghijklmnopqrstuvwxy";
    // Fresh draws tried before GenerateToken gives up on finding a token no other viewer has.
    static constexpr int kTokenDraws = 16;

    // length random characters of the alphabet; empty text when no random source answered.
    typedef std::function<cZKString(size_t length, const char* alphabet)> tTokenSource;

    // The statements a path that makes many viewers keeps between them (qxviewer_kept.h); its
    // owner closes them before the database service goes.
    struct cKept;

    cQXViewer();
    cQXViewer(const cQXViewer& other);
    ~cQXViewer() override = default;
    cQXViewer& operator=(const cQXViewer& other);

    // cIQXViewer.
    uint32 GetId() const override { return mQXViewerId.Get(); }
    const cZKString& GetNick() const override { return mNick.Get(); }
    const cZKString& GetService() const override { return mService.Get(); }
    const cZKString& GetServiceId() const override { return mServiceId.Get(); }
    bool SelectByNick(const cZKString& nick) override;
    bool Save() override { return Save(nullptr); }
    // The same on the statements `kept` holds (a new viewer's insert), when given.
    bool Save(cKept* kept);
    uint32 GetRoles() const override { return mRoles.Get(); }
    void SetRoles(uint32 roles) override { mRoles.Set(roles); }
    bool AddViewerRole() override;
    void Follow() override {}
    void Unfollow() override {}
    void Subscribe() override {}
    void Unsubscribe() override {}
    void Mod() override {}
    void Unmod() override {}
    const char* GetTableName() const override { return "qxviewer"; }

    // Creates or upgrades the table and registers the by-id query on the connection.
    static bool CreateTable(cIDBConnection* connection);
    // "CREATE TABLE if not exists qxviewer/*ver0003*/(qxviewerid ...)".
    static cZKString GetCreateText();
    // The columns a rebuild carries over from a table of the stored version.
    static void ColumnList(int32 storedVersion, cZKString& out);
    static bool DeleteById(uint32 id);
    // Merges viewer `from` into `to` in one transaction: every watcher moves what it keeps of
    // `from`, the application's own rows of `from` follow, the extra data of `from` is carried
    // into `to` (its keys that `to` lacks, or the whole text when `to` has none), no declared
    // viewer-id column (qxviewer_columns.h) may still name `from`, and `from` is deleted. False
    // (nothing changed, logged) when a step failed. The caller moves the connectors' rows and the
    // balances first, inside its own transaction around this one.
    static bool MergeInto(uint32 from, uint32 to);
    // Takes back the insert of this record's row (that row alone) inside the caller's
    // transaction, when the rows meant to come with it could not be written; on the statement
    // `kept` holds, when given. False when nothing was deleted.
    bool DeleteOwnRow(cKept* kept = nullptr);

    bool SelectById(uint32 id);
    // The same on a statement the caller keeps between lookups (a path that runs per chat line).
    bool SelectById(uint32 id, qxdb::cKeptQuery<cDBQuerySelectById_QXViewer>& kept);
    bool SelectByToken(const cZKString& token);
    // Loads the viewer of this record's service with that account id.
    bool SelectByServiceId(const cZKString& serviceId);
    bool SelectByServiceId(const cZKString& service, const cZKString& serviceId);
    // Lists viewers; mRecordCount becomes the number of all viewers. False when no row came.
    // A null perRow stops after the first row.
    bool SelectAll(const cDBPredicate& predicate, std::function<bool()> perRow);
    // Lists one page of a grid like SelectAll, but mRecordCount becomes the number of viewers the
    // predicate's condition matches on all pages (a filtered grid pages through its matches).
    bool SelectGridPage(const cDBPredicate& predicate, std::function<bool()> perRow);
    // Lists viewers whose nick matches the LIKE pattern; a condition of the predicate joins with
    // its own word (" AND ..."). mRecordCount becomes the number of viewers that match the
    // pattern and the condition (unless `countMatches` is false: counting reads every match, the
    // listing stops at its window).
    bool SelectAllLikeNick(const cDBPredicate& predicate, const cZKString& pattern, std::function<bool()> perRow,
                           bool countMatches = true);
    // Adds to a SelectAllLikeNick predicate (" AND ...") the nicks holding `text` by the trigram
    // index, as NickTrigramQuery finds it worth it: the same rows, without reading every one.
    static void NarrowToNicksContaining(cDBPredicate& predicate, const cZKString& text);
    // How a search for nicks holding a text reads the trigram index: the query of its two
    // rarest trigrams, each held by fewer than a bound of nicks (kNarrowShare of them, at least
    // kNarrowFloor), or, when none is, of the whole text as a phrase if fewer nicks than the
    // bound hold it; and how many rows it hands on (that the query finds, and the rows not indexed
    // yet, read by their ids). The query is empty when neither is that rare (a
    // text most nicks hold: a scan reads less than the index would), when as many rows as the
    // bound are not indexed yet, for a text of under three characters, and when the index
    // cannot be read.
    struct sNickNarrowing {
        cZKString mQuery;
        uint32 mCandidates = 0;
    };
    static sNickNarrowing NarrowNickSearch(const cZKString& text);
    static cZKString NickTrigramQuery(const cZKString& text) { return NarrowNickSearch(text).mQuery; }
    // Measured on 1,000,000 nicks with the default page cache (admin_viewers_bench's crossing
    // table): a row the index hands on costs a search as much as about 35-100 rows of a scan (its
    // page is read apart), a trigram's entry counted less than one; so the bound keeps a search
    // through the index at about a third to a half of a scan.
    static constexpr uint32 kCandidateRows = 60;
    static constexpr double kNarrowShare = 1.0 / 200;
    static constexpr uint32 kNarrowFloor = 100;
    // The first `count` viewers in nick order whose nick holds `text` (the completion), exactly
    // as a scan in nick order finds them. Where the index narrows the text, the scan still goes
    // first, but only over as many nicks as the index's rows would cost (a text many nicks hold
    // is met early in nick order); the index answers when those held fewer than `count`. False
    // when no row came.
    bool SelectFirstHolding(const cZKString& text, uint32 count, std::function<bool()> perRow);
    // The nick search's condition on the trigram index, the rows not indexed yet included: its
    // query is the one value.
    static constexpr const char* kNickTrigramNarrowing =
        "qxviewerid IN (SELECT rowid FROM qxviewer_nick_trigram WHERE qxviewer_nick_trigram MATCH ? UNION ALL "
        "SELECT qxviewerid FROM qxviewer WHERE qxviewerid > (SELECT n FROM qxviewer_nick_trigram_upto))";
    // Indexes the nicks of up to `most` rows not in the trigram index yet, oldest first, in one
    // statement. False when they could not be written.
    static bool IndexNewNicks(uint32 most);
    // Rows a tick indexes at most (a raid's arrivals are indexed over the ticks after it).
    static constexpr uint32 kNicksIndexedPerTick = 2000;
    bool SelectNotes();
    // Always reads qxviewer, also for a connector's record.
    bool SelectData();
    bool UpdateNotes();
    bool UpdateData();
    bool UpdateRoles();

    // A new token in memory: kTokenBytes letters of the alphabet from the secure random source,
    // one that no other viewer holds. False (token unchanged) when none could be drawn.
    bool GenerateToken() { return GenerateToken(nullptr); }
    // The same, looking tokens up on the statement `kept` holds, when given.
    bool GenerateToken(cKept* kept);
    // A new token, stored.
    bool UpdateToken();
    // A record without a row: its row with a new token (drawn as GenerateToken draws it), in one
    // statement per draw that makes no row while another viewer holds the token; on the
    // statements `kept` holds, when given. False (no row, token unchanged) as GenerateToken's or
    // Save's false.
    bool InsertWithNewToken(cKept* kept = nullptr);
    // The admin pages' form: id, nick, token, details, notes, roles, created, updated.
    bool ToJson(Json::Value& out);

    // Tests replace the secure source; null restores it.
    static void SetTokenSource(tTokenSource source);

    // Told the id of each viewer row this class updated (its nick may have changed) or deleted,
    // right after the write (its transaction may still take it back), with `into` 0: a holder of
    // nicks marks it and reads the row again before it next shows it; the answer is not looked at.
    // In a merge (MergeInto, on the main thread) told the old id and the merged viewer's `into`
    // inside the merge's transaction, before the old row goes: the watcher moves to `into` what it
    // keeps of `id` (its rows, what it holds in memory) and answers false when its rows could not
    // be moved (the merge is then undone). Watchers run on the writing thread and must not write
    // viewer rows themselves. One watcher per owner; Unwatch before it goes.
    typedef std::function<bool(uint32 id, uint32 into)> tRowWatcher;
    static void WatchRows(const void* owner, tRowWatcher watcher);
    static void UnwatchRows(const void* owner);
    // Copies a number or date binder with its NULL mark (their own copy is never NULL).
    template <class B>
    static void CopyNullable(B& to, const B& from) {
        to = from;
        if (const_cast<B&>(from).IsNull()) to.SetNull();
    }

    ZKDBSQLite::cBoundType<unsigned int, 8> mQXViewerId;
    ZKDBSQLite::cBoundType<unsigned int, 8> mRoles;
    ZKDBSQLite::cBoundUTF8<kNickBytes> mNick;
    ZKDBSQLite::cBoundUTF8<kTokenBytes> mToken;
    ZKDBSQLite::cBoundUTF8<kServiceBytes> mService;
    ZKDBSQLite::cBoundUTF8<kServiceIdBytes> mServiceId;
    ZKDBSQLite::cBoundUTF8<kNotesBytes> mNotes;
    ZKDBSQLite::cBoundUTF8<kDataBytes> mXtraData;
    ZKDBSQLite::cBoundDateTime<15> mCreated;
    ZKDBSQLite::cBoundDateTime<15> mUpdated;
    ZKDBSQLite::cBoundUTF8<kNickBytes> mDisplayName;
    uint32 mRecordCount;

private:
    bool SelectPageCounted(const cDBPredicate& predicate, bool countMatches, std::function<bool()> perRow);
    // Whether another viewer's row holds the token; false when the lookup failed.
    bool FindTokenOwner(const cZKString& token, bool* taken, cKept* kept);
    enum class eDraw { kTaken, kUsed, kFailed };
    // Draws tokens and hands each to `use` until it is not kTaken (at most kTokenDraws draws);
    // true when `use` answered kUsed. `caller` names the failures in the log.
    bool DrawToken(const char* caller, const std::function<eDraw(const cZKString& token)>& use);
    // False (with a log line) when a text of a new row is longer than its column holds.
    bool NewRowFits() const;
};
