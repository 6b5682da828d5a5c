#pragma once
// The statements of the MIDI mapping table. Each is made for one call, run and closed; every
// value is bound.
#include "dbstatementsqlite.h"
#include "qxdatabase.h"
#include "qxmidi_model.h"
#include "zkassert.h"

namespace qxmidi_sql {

constexpr const char* kSelect =
    "SELECT   id ,enabled ,name ,programid ,channelid ,event ,cmdid FROM qxmidi_channel";
constexpr int32 kColumns = 7;

inline bool BindRow(CallbackBase* cb, cQXMidi_Channel& r) {
    return ZKDB::BindAll(cb, r.mId, r.mEnabled, r.mName, r.mProgramId, r.mChannelId, r.mEvent, r.mCmdId);
}
// The six values an insert or update writes, in the statement's order. A name binder that is NULL
// binds as empty text, which the statements store as NULL.
inline bool BindValues(CallbackBase* cb, cQXMidi_Channel& r) {
    return ZKDB::BindAll(cb, r.mProgramId, r.mChannelId, r.mEvent, r.mName, r.mCmdId, r.mEnabled);
}

// A statement over mapping records: its inputs from mRec, its outputs into mOut.
class cChannelStatement : public cDBStatementSQLite {
public:
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute(); }
    cQXMidi_Channel mRec;
    cQXMidi_Channel mOut;

protected:
    explicit cChannelStatement(const char* name) { SetQueryName(name); }
    bool Build(cIDBConnection* connection, const cZKString& sql, int32 inputs, ZKDB::tBinderFn in, int32 outputs,
               ZKDB::tBinderFn out) {
        mConnection = connection;
        SetSQL(sql);
        return Prepare(connection, inputs, std::move(in), outputs, std::move(out));
    }
    bool BuildSelect(cIDBConnection* connection, const char* where, int32 inputs, ZKDB::tBinderFn in,
                     cQXMidi_Channel& into) {
        cZKString sql(kSelect);
        sql.Append(where);
        return Build(connection, sql, inputs, std::move(in), kColumns,
                     [&into](CallbackBase* cb) { return BindRow(cb, into); });
    }
};

}  // namespace qxmidi_sql

class cDBQuerySelectAll_MidiChannel : public qxmidi_sql::cChannelStatement {
public:
    static constexpr const char* kName = "cDBQuerySelectAll_MidiChannel";
    cDBQuerySelectAll_MidiChannel() : cChannelStatement(kName) {}
    // SetSQL appends the predicate's condition, order and page.
    bool Create(cIDBConnection* connection) override { return BuildSelect(connection, "", 0, {}, mRec); }
};

class cDBQuerySelectByChannelId_MidiChannel : public qxmidi_sql::cChannelStatement {
public:
    static constexpr const char* kName = "cDBQuerySelectByChannelId_MidiChannel";
    cDBQuerySelectByChannelId_MidiChannel() : cChannelStatement(kName) {}
    bool Create(cIDBConnection* connection) override {
        return BuildSelect(
            connection, " WHERE programid=? AND channelid=? AND event=?", 3,
            [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mProgramId, mRec.mChannelId, mRec.mEvent); },
            mOut);
    }
};

class cDBQuerySelectById_MidiChannel : public qxmidi_sql::cChannelStatement {
public:
    static constexpr const char* kName = "cDBQuerySelectById_MidiChannel";
    cDBQuerySelectById_MidiChannel() : cChannelStatement(kName) {}
    bool Create(cIDBConnection* connection) override {
        return BuildSelect(connection, " WHERE id=?", 1, [this](CallbackBase* cb) { return ZKDB::BindOne(cb, mRec.mId); },
                           mOut);
    }
};

class cDBQuerySelectCount_MidiChannel : public qxdb::cSelectCount {
public:
    static constexpr const char* kName = "cDBQuerySelectCount_MidiChannel";
    cDBQuerySelectCount_MidiChannel() : cSelectCount(kName, "qxmidi_channel") {}
};

class cDBQueryInsert_MidiChannel : public qxmidi_sql::cChannelStatement {
public:
    static constexpr const char* kName = "cDBQueryInsert_MidiChannel";
    cDBQueryInsert_MidiChannel() : cChannelStatement(kName) {}
    bool Create(cIDBConnection* connection) override {
        return Build(connection,
                     cZKString("INSERT INTO  qxmidi_channel (  programid ,channelid ,event ,name ,cmdid ,enabled )"
                               " VALUES(?,?,?,NULLIF(?,''),?,?)"),
                     6, [this](CallbackBase* cb) { return qxmidi_sql::BindValues(cb, mRec); }, 0, {});
    }
    // Leaves the new row id in mRec.mId.
    bool Run(cIDBConnection* connection) {
        if (!cChannelStatement::Run(connection)) return false;
        mRec.mId.Set(static_cast<uint32>(GetInsertId()));
        return true;
    }
};

class cDBQueryUpdate_MidiChannel : public qxmidi_sql::cChannelStatement {
public:
    static constexpr const char* kName = "cDBQueryUpdate_MidiChannel";
    cDBQueryUpdate_MidiChannel() : cChannelStatement(kName) {}
    bool Create(cIDBConnection* connection) override {
        ZK_ASSERT_MSG(!mRec.mId.IsNull(), "Attempt to update cQXMidi_Channel with invalid index");
        return Build(connection,
                     cZKString("UPDATE  qxmidi_channel SET  programid=? ,channelid=? ,event=? ,name=NULLIF(?,'') ,cmdid=?"
                               " ,enabled=? WHERE id=?"),
                     7,
                     [this](CallbackBase* cb) { return qxmidi_sql::BindValues(cb, mRec) & ZKDB::BindOne(cb, mRec.mId); },
                     0, {});
    }
};

class cDBQueryDelete_MidiChannel : public qxmidi_sql::cChannelStatement {
public:
    static constexpr const char* kName = "cDBQueryDelete_MidiChannel";
    cDBQueryDelete_MidiChannel() : cChannelStatement(kName) {}
    bool Create(cIDBConnection* connection) override {
        ZK_ASSERT_MSG(!mRec.mId.IsNull(), "Attempt to delete cQXMidi_Channel with invalid index");
        return Build(connection, cZKString("DELETE  from qxmidi_channel WHERE id=?"), 1,
                     [this](CallbackBase* cb) { return ZKDB::BindOne(cb, mRec.mId); }, 0, {});
    }
};
