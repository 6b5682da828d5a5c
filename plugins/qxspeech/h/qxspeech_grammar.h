#pragma once
// The spoken command phrases (table qxspeech_grammar): each enabled phrase is one phrase the
// recognizer spots, and saying it runs the custom command cmdid of the commands plugin.
// pronounceable holds the recognizer's verdict on the phrase's words (ZKSpeech::ePronounceable).
#include <json/value.h>

#include <functional>

#include "dbbinding.h"
#include "dbinterfaces.h"
#include "dbpredicate.h"
#include "zkiconfig.h"

class cQXSpeech_Grammar : public tAtomicUnknown<cIDBBinding> {
public:
    static constexpr int32 kSchemaVersion = 3;
    // A stored definition without a version tag is of this version.
    static constexpr int32 kUntaggedVersion = 2;
    static constexpr int kPhraseBytes = 256;

    cQXSpeech_Grammar() = default;
    cQXSpeech_Grammar(const cQXSpeech_Grammar& other) : tAtomicUnknown<cIDBBinding>() { *this = other; }
    // Copies the five column values (a never-set number arrives as 0, an empty phrase as NULL);
    // mRowCount and mDataChanged stay.
    cQXSpeech_Grammar& operator=(const cQXSpeech_Grammar& other);

    static cZKString GetCreateText();
    // The columns a rebuild carries over from a table of `storedVersion`.
    static void CopyColumns(int32 storedVersion, cZKString& out);
    // Creates the table or brings an older one to the current version.
    static bool CreateTable(cIDBConnection* connection);

    // Sets mId first, then reads the row; false when there is none.
    bool SelectById(uint32 id);
    // The predicate's rows, always in id order; mRowCount becomes the whole table's row count.
    // `perRow` (the row is in this record) answers whether to go on. True when a row came.
    bool SelectAll(const cDBPredicate& predicate, std::function<bool()> perRow);
    // Inserts when mId is NULL (mId then holds the new id), else updates; an update that changes
    // no row fails. Clears mDataChanged when stored.
    bool Save();
    // Id 0 is no row: false, nothing run.
    static bool Delete(uint32 id);

    // Reads "enabled", "commandid" and, when it differs (letter case counts), "data" of a form.
    bool FromConfig(cIConfig& form);
    // "id", "enabled", "data", "commandid", "pronounceable".
    bool ToJson(Json::Value& object);
    // The enabled mark, the unknown-words mark, the phrase, the command's text ("none" without
    // a command or without the commands plugin; empty for a command that is gone).
    bool ToJsonCells(Json::Value& array);

    ZKDBSQLite::cBoundType<unsigned int, 8> mId;
    ZKDBSQLite::cBoundType<bool, 1> mEnabled;
    ZKDBSQLite::cBoundUTF8<kPhraseBytes> mData;
    ZKDBSQLite::cBoundType<unsigned int, 8> mCmdId;
    ZKDBSQLite::cBoundType<unsigned int, 8> mPronounceable;
    uint32 mRowCount = 0;
    bool mDataChanged = false;
};
