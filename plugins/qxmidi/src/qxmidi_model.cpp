// The MIDI mapping table: creation and upgrade, the record's operations and its admin forms.
#include "qxmidi_model.h"

#include "qxcmds_iface.h"
#include "qxmidi_queries.h"
#include "vqhttpd.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zkkeyname.h"

namespace {

using zkkeyname::Key;

// Passing both ends of the buffer hands over the length, so the text is not cut at an embedded
// zero byte.
Json::Value Text(const cZKString& text) { return Json::Value(text.GetString(), text.GetString() + text.Length()); }

template <class B>
bool IsNull(const B& binder) {
    // IsNull is not const; reading the flag changes nothing.
    return const_cast<B&>(binder).IsNull();
}

// Null is carried over as null, and Get runs only on a source that holds a value.
template <class B>
void CopyBinder(B& to, const B& from) {
    if (IsNull(from))
        to.SetNull();
    else
        to.Set(from.Get());
}

// A null column and a stored 0 both come out as 0, so callers cannot tell them apart.
uint32 OrZero(ZKDBSQLite::cBoundType<unsigned int, 8>& b) { return b.IsNull() ? 0u : b.Get(); }

}  // namespace

// An unknown event gives an empty string, not a null pointer, so ToJsonCells can append the result
// unchecked.
const char* GetMidiEventName(uint32 event) {
    switch (event) {
        case kQXMidiNoteOff: return "Note Off";
        case kQXMidiNoteOn: return "Note On";
        default: return "";
    }
}

cQXMidi_Channel::cQXMidi_Channel() { mEvent.Set(kQXMidiNoteOn); }

// The base is built afresh instead of being copied from the other record; only the fields that the
// assignment copies are carried over.
cQXMidi_Channel::cQXMidi_Channel(const cQXMidi_Channel& other) : tAtomicUnknown<cIDBBinding>() { *this = other; }

// mCount is left alone on purpose of the list code: SelectAll assigns each row to this object, and
// the total it reports must survive that.
cQXMidi_Channel& cQXMidi_Channel::operator=(const cQXMidi_Channel& other) {
    if (this == &other) return *this;
    CopyBinder(mId, other.mId);
    CopyBinder(mProgramId, other.mProgramId);
    CopyBinder(mChannelId, other.mChannelId);
    if (IsNull(other.mName))
        mName.SetNull();
    else
        mName.Set(other.mName.Get());
    CopyBinder(mCmdId, other.mCmdId);
    CopyBinder(mEnabled, other.mEnabled);
    CopyBinder(mEvent, other.mEvent);
    return *this;
}

// Stored tables are compared with this text, so an edit to a column, or a new kSchemaVersion,
// makes it differ from what existing databases hold. The version is padded to four digits: 7 would
// give ver0007.
cZKString cQXMidi_Channel::GetCreateText() {
    cZKString sql("CREATE TABLE if not exists qxmidi_channel");
    sql.AppendFormat("/*ver%04lu*/", static_cast<unsigned long>(kSchemaVersion));
    sql.Append("(");
    sql.Append(" id INTEGER PRIMARY KEY AUTOINCREMENT");
    sql.Append(",enabled INTEGER");
    sql.Append(",deviceid INTEGER NULL");
    sql.Append(",programid INTEGER NOT NULL");
    sql.Append(",channelid INTEGER NOT NULL");
    sql.Append(",event INTEGER NOT NULL");
    sql.Append(",cmdid INTEGER DEFAULT 0");
    sql.AppendFormat(",name VARCHAR (%d) COLLATE NOCASE", kNameBytes);
    // Declared for stored tables that compare against this text; the database does not enforce it.
    sql.Append(",FOREIGN KEY(cmdid) REFERENCES qxcmds_cmd(id) ON UPDATE CASCADE ON DELETE SET DEFAULT");
    sql.Append(")");
    return sql;
}

// A null connection counts as nothing to do. A failed rebuild is only logged, and the index steps
// still run on the table as it stands.
bool cQXMidi_Channel::CreateTable(cIDBConnection* connection) {
    if (connection == nullptr) return true;
    if (!ZKDB::CreateOrUpdateTable(connection, cZKString("qxmidi_channel"), GetCreateText(), 1,
                                   [](int32, cZKString& out) {
                                       // These are the eight columns of GetCreateText in the same
                                       // order; keep the two in step when adding one.
                                       out.Append(" id,enabled,deviceid,programid,channelid,event,cmdid,name");
                                   }))
        ZKLog(6, kLogDB, "qxmidi_channel - the stored table could not be rebuilt; it is used as it is");
    // The older index allowed one row per note; Note On and Note Off now each have their own.
    connection->SimpleQuery(cZKString("DROP INDEX IF EXISTS qxmidi_channel_program_channel_UIDX"), true, nullptr);
    // For one program and channelid, a Note On row and a Note Off row can coexist, but a second
    // Note On row is refused. The older index has to go first, since it would still reject that
    // pair.
    connection->SimpleQuery(cZKString("CREATE UNIQUE INDEX IF NOT EXISTS qxmidi_channel_program_event_UIDX ON "
                                      "qxmidi_channel(programid, channelid, event)"),
                            true, nullptr);
    return true;
}

// Id 0 means no record and is refused before any query runs.
bool cQXMidi_Channel::SelectById(uint32 id) {
    if (id == 0) return false;
    return qxdb::SelectOne<cDBQuerySelectById_MidiChannel>(*this, [id](auto& q) { q.mRec.mId.Set(id); });
}

// The three values are the columns of the unique index, so they identify at most one mapping.
bool cQXMidi_Channel::SelectByChannelId(uint32 programId, uint32 channelId, uint32 event) {
    return qxdb::SelectOne<cDBQuerySelectByChannelId_MidiChannel>(*this, [=](auto& q) {
        q.mRec.mProgramId.Set(programId);
        q.mRec.mChannelId.Set(channelId);
        q.mRec.mEvent.Set(event);
    });
}

// Rows are delivered through this object: each is copied into *this, and perRow takes no argument,
// so it must read the fields here before the next row replaces them. An empty perRow returns false
// with the count at 0.
bool cQXMidi_Channel::SelectAll(const cDBPredicate& predicate, std::function<bool()> perRow) {
    mCount = 0;
    if (!perRow) return false;
    cDBPredicate ordered(predicate);
    // The grid lists the mappings by note whatever column the request sorts by.
    ordered.mSortColumn = cZKString("channelid");
    ordered.mSortOrder = cZKString("asc");
    return qxdb::SelectPage<cDBQuerySelectCount_MidiChannel, cDBQuerySelectAll_MidiChannel>(
        cDBQuerySelectCount_MidiChannel::kName, cDBQuerySelectAll_MidiChannel::kName, ordered, &mCount, perRow,
        [this](cDBQuerySelectAll_MidiChannel& list) { *this = list.mRec; });
}

// A null id selects insert, anything else update. After an insert the new id is copied back, so a
// second Save on the same object updates that row instead of adding another.
bool cQXMidi_Channel::Save() {
    if (mId.IsNull()) {
        return qxdb::RunOnDatabase<cDBQueryInsert_MidiChannel>(
            cDBQueryInsert_MidiChannel::kName, [this](auto& q) { q.mRec = *this; },
            [this](auto& q) { mId.Set(q.mRec.mId.Get()); });
    }
    return qxdb::RunOnDatabase<cDBQueryUpdate_MidiChannel>(cDBQueryUpdate_MidiChannel::kName,
                                                           [this](auto& q) { q.mRec = *this; });
}

bool cQXMidi_Channel::DeleteById(uint32 id) {
    if (id == 0) return false;
    return qxdb::RunOnDatabase<cDBQueryDelete_MidiChannel>(cDBQueryDelete_MidiChannel::kName,
                                                           [id](auto& q) { q.mRec.mId.Set(id); });
}

// The id is not read from the form, so a record being edited must already carry its own or Save
// will insert. A missing event becomes 0, replacing the Note On set by the constructor.
bool cQXMidi_Channel::FromConfig(cIConfig& form) {
    mEnabled.Set(form.GetBool(Key("enabled"), false));
    mName.Set(form.GetString(Key("name")));
    // With the program fixed at 0, mappings from the form are told apart by channelid and event
    // alone.
    mProgramId.Set(0u);
    mChannelId.Set(form.GetUint32(Key("channelid"), 0));
    mEvent.Set(form.GetUint32(Key("event"), 0));
    mCmdId.Set(form.GetUint32(Key("commandid"), 0));
    return true;
}

// Nulls are flattened to 0, false or empty text. The command goes out as commandid, the key
// FromConfig reads, although the column is cmdid.
bool cQXMidi_Channel::ToJson(Json::Value& o) {
    o["id"] = OrZero(mId);
    o["enabled"] = !mEnabled.IsNull() && mEnabled.Get();
    o["name"] = Text(mName.IsNull() ? cZKString() : cZKString(mName.Get()));
    o["programid"] = OrZero(mProgramId);
    o["channelid"] = OrZero(mChannelId);
    o["event"] = mEvent.IsNull() ? 0u : mEvent.Get();
    o["commandid"] = OrZero(mCmdId);
    return true;
}

// Cells have no keys, so their order is the contract with the grid: enabled, channelid, event,
// name, command.
bool cQXMidi_Channel::ToJsonCells(Json::Value& cells) {
    cells.append(!mEnabled.IsNull() && mEnabled.Get() ? "&#x2714;" : "&#x2718;");
    cells.append(OrZero(mChannelId));
    cells.append(GetMidiEventName(mEvent.IsNull() ? 0u : mEvent.Get()));
    // The grid shows its cells as markup: texts are escaped.
    cells.append(Text(ZKNet::HtmlEscape(mName.IsNull() ? cZKString() : cZKString(mName.Get()))));
    const uint32 cmd = OrZero(mCmdId);
    tAutoRefCount<cIQXCmds> cmds;
    // The lookup is skipped for command 0. That case and a null result from FindQXCmds both leave
    // cmds empty and show "none".
    if (cmd != 0) cmds = FindQXCmds();
    if (cmds.Get() != nullptr)
        cells.append(Text(ZKNet::HtmlEscape(cmds->GetCommandText(cmd))));
    else
        cells.append("none");
    return true;
}
