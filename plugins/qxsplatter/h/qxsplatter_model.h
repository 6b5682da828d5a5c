#pragma once
// A splat: an image that chat commands throw onto the browser overlays, picked by its name.
#include <functional>

#include <json/value.h>

#include "dbbinding.h"
#include "dbinterfaces.h"
#include "dbpredicate.h"
#include "zkiconfig.h"

class cQXSplatter_Splat : public tAtomicUnknown<cIDBBinding> {
public:
    static constexpr int32 kSchemaVersion = 3;
    // A stored table without a version tag was made by version 2.
    static constexpr int32 kUntaggedVersion = 2;
    static constexpr int kNameBytes = 64;
    static constexpr int kUrlBytes = 512;

    cQXSplatter_Splat();
    cQXSplatter_Splat(const cQXSplatter_Splat& other);
    // Copies the columns, not the count.
    cQXSplatter_Splat& operator=(const cQXSplatter_Splat& other);

    static bool CreateTable(cIDBConnection* connection);
    static cZKString GetCreateText();
    // The columns a rebuild copies from a table of the stored version.
    static void ColumnList(int32 storedVersion, cZKString& out);

    bool SelectById(uint32 id);
    bool SelectByName(const cZKString& name);
    bool SelectByImgUrl(const cZKString& url);
    // Counts every row into mCount, then hands the predicate's rows one by one to perRow (false
    // stops). True when a row came.
    bool SelectAll(const cDBPredicate& predicate, std::function<bool()> perRow);
    bool Save();
    static bool Delete(uint32 id);

    bool FromConfig(cIConfig& form);
    bool ToJson(Json::Value& object);
    bool ToJsonCells(Json::Value& cells);

    ZKDBSQLite::cBoundType<unsigned int, 8> mId;
    ZKDBSQLite::cBoundType<bool, 2> mEnabled;
    ZKDBSQLite::cBoundUTF8<kNameBytes> mName;
    ZKDBSQLite::cBoundUTF8<kUrlBytes> mImgUrl;
    ZKDBSQLite::cBoundType<bool, 2> mShowSplatterer;
    uint32 mCount = 1;
};
