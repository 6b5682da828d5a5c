#pragma once
// The MIDI mappings: each row says which custom command a played note (Note On or Note Off of a
// program and note number) runs.
#include <functional>

#include <json/value.h>

#include "dbbinding.h"
#include "dbinterfaces.h"
#include "dbpredicate.h"
#include "zkiconfig.h"

// Event codes of a mapping row.
enum eQXMidiEvent : uint32 {
    kQXMidiNoteOff = 1,
    kQXMidiNoteOn = 2,
};

// "Note Off", "Note On", or "" for any other code.
const char* GetMidiEventName(uint32 event);

class cQXMidi_Channel : public tAtomicUnknown<cIDBBinding> {
public:
    static constexpr int32 kSchemaVersion = 2;
    static constexpr int kNameBytes = 32;

    cQXMidi_Channel();
    cQXMidi_Channel(const cQXMidi_Channel& other);
    // Copies the columns, not the row count.
    cQXMidi_Channel& operator=(const cQXMidi_Channel& other);

    static cZKString GetCreateText();
    // Creates or rebuilds the table and replaces the old unique index by the one over
    // (programid, channelid, event). Always true.
    static bool CreateTable(cIDBConnection* connection);

    bool SelectById(uint32 id);
    bool SelectByChannelId(uint32 programId, uint32 channelId, uint32 event);
    // Counts every row of the table into mCount, then hands the predicate's rows, always ordered
    // by channelid, one by one to perRow (false stops). True when a row came.
    bool SelectAll(const cDBPredicate& predicate, std::function<bool()> perRow);
    // Inserts (mId NULL, which then holds the new id) or updates the row mId.
    bool Save();
    static bool DeleteById(uint32 id);

    bool FromConfig(cIConfig& form);
    bool ToJson(Json::Value& object);
    // Enabled mark, note, event name, name, command text ("none" without one).
    bool ToJsonCells(Json::Value& cells);

    ZKDBSQLite::cBoundType<unsigned int, 8> mId;
    ZKDBSQLite::cBoundType<bool, 1> mEnabled;
    ZKDBSQLite::cBoundUTF8<kNameBytes> mName;
    ZKDBSQLite::cBoundType<unsigned int, 8> mProgramId;
    ZKDBSQLite::cBoundType<unsigned int, 8> mChannelId;
    ZKDBSQLite::cBoundType<unsigned int, 7> mEvent;
    ZKDBSQLite::cBoundType<unsigned int, 8> mCmdId;
    uint32 mCount = 0;
};
