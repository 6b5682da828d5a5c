#pragma once
// The greeting messages (table qxgreet_msg): script texts of a category ("greet", "part",
// "massgreet", "masspart", "offline" or any text the streamer stores), each naming an optional
// next message (nextmsgid, 0 for none), which makes a chain.
#include <json/value.h>

#include <functional>

#include "dbbinding.h"
#include "dbinterfaces.h"
#include "dbpredicate.h"
#include "zkiconfig.h"

class cQXGreet_Msg : public tAtomicUnknown<cIDBBinding> {
public:
    static constexpr int32 kSchemaVersion = 2;
    static constexpr int32 kDefaultVersion = 1;
    static constexpr int kCategoryBytes = 16;
    static constexpr int kMsgBytes = 256;

    cQXGreet_Msg() = default;
    cQXGreet_Msg(const cQXGreet_Msg& other) : tAtomicUnknown<cIDBBinding>() { *this = other; }
    // Copies the four columns (the integers come out set, a NULL id as 0); not mCount.
    cQXGreet_Msg& operator=(const cQXGreet_Msg& other);

    // Creates the table, or rebuilds it with its rows when the stored definition differs.
    static bool CreateTable(cIDBConnection* connection);
    static cZKString GetCreateText();
    static void ColumnList(int32 storedVersion, cZKString& out);

    // Loads message `id`; false for 0 or no such row (the record then stays as it was).
    bool SelectById(uint32 id);
    // One message of the category (ASCII case ignored) chosen at random; false when it has none.
    bool SelectRandom(const cZKString& category);
    // The message of the category with the next higher id after this record's, starting again
    // from the lowest after the last; false when the category has none (msgid is then 0).
    bool SelectSequential(const cZKString& category);
    // The message this record's nextmsgid names; on failure msgid holds that id, the texts stay.
    bool SelectNext();
    // Sets mCount to the rows of the whole table, then loads each row the predicate lets through
    // into this record and calls `callback` until it answers false. False when none came.
    bool SelectAll(const cDBPredicate& predicate, const std::function<bool()>& callback);
    // Loads each message of the category into this record and calls `callback`; false for none.
    bool SelectAllByCategory(const cZKString& category, const std::function<void()>& callback);
    // Inserts when msgid is NULL (and takes the new id), else updates that row. False when a text
    // is longer than its column (nothing stored) or an update matches no row.
    bool Save();
    // Deletes the message and sets the links of other messages to it to 0; false for 0.
    static bool DeleteById(uint32 id);

    // category, msg and nextmsgid from a posted form; always true.
    bool FromConfig(cIConfig& form);
    // {"id", "category", "msg", "nextmsgid"}.
    bool ToJson(Json::Value& object) const;
    // msgid, category, msg, nextmsgid appended as grid cells (the texts HTML-escaped).
    bool ToJsonCells(Json::Value& cells) const;

    ZKDBSQLite::cBoundType<unsigned int, 8> mMsgId;
    ZKDBSQLite::cBoundUTF8<kCategoryBytes> mCategory;
    ZKDBSQLite::cBoundUTF8<kMsgBytes> mMsg;
    ZKDBSQLite::cBoundType<unsigned int, 8> mNextMsgId;
    uint32 mCount = 0;
};
