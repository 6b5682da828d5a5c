#pragma once
// The quotes (table qxquote_quote): a line saved from chat or typed in on the admin page, its
// switch, who added it and when.
#include <json/value.h>

#include <functional>

#include "dbbinding.h"
#include "dbinterfaces.h"
#include "zkiconfig.h"

class cQXQuote_Quote : public tAtomicUnknown<cIDBBinding> {
public:
    static constexpr int32 kSchemaVersion = 2;
    // An untagged stored table is a version-1 one.
    static constexpr int32 kDefaultVersion = 1;
    static constexpr int kQuoteBytes = 512;

    cQXQuote_Quote() = default;
    cQXQuote_Quote(const cQXQuote_Quote& other) : tAtomicUnknown<cIDBBinding>() { *this = other; }
    // Copies the seven columns; numbers, the flag and the times come out set, an empty text NULL.
    cQXQuote_Quote& operator=(const cQXQuote_Quote& other);

    static bool CreateTable(cIDBConnection* connection);
    static cZKString GetCreateText();
    static void ColumnList(int32 storedVersion, cZKString& out);

    // False for id 0 or no such row.
    bool SelectById(uint32 id);
    // One quote of the whole table, each with the same chance, enabled or not. False when empty.
    bool SelectRandom();
    // One enabled quote, each with the same chance. False when none is enabled.
    bool SelectRandomEnabled();
    // Loads each row in turn and calls `callback`; true when a row came.
    bool SelectAll(const std::function<void()>& callback);
    // Inserts when mQuoteId is NULL (and takes the new id; the database sets addedts), else
    // updates the switch, the text, lastseents and seencount of that row. False when the text is
    // longer than its column (nothing stored) or the update matches no row.
    bool Save();
    // False for id 0; an id no row has still succeeds.
    static bool DeleteById(uint32 id);

    // "isenabled" and "quote" of the quote form; the other columns stay.
    bool FromConfig(cIConfig& form);
    // {"id", "isenabled", "quote", "lastseents", "seencount", "addedbyviewerid", "addedts"}.
    bool ToJson(Json::Value& object);

    ZKDBSQLite::cBoundType<unsigned int, 8> mQuoteId;
    ZKDBSQLite::cBoundType<bool, 1> mIsEnabled;
    ZKDBSQLite::cBoundUTF8<kQuoteBytes> mQuote;
    ZKDBSQLite::cBoundDateTime<15> mLastSeenTs;
    ZKDBSQLite::cBoundType<unsigned int, 8> mSeenCount;
    ZKDBSQLite::cBoundType<unsigned int, 8> mAddedByViewerId;
    ZKDBSQLite::cBoundDateTime<15> mAddedTs;
};
