#pragma once
// The rooms of the paired Hue bridges (table qxhue_group), one row per room; ownerid is the
// bridge's row in qxhue_device, lightgroupresid the room's grouped-light service. The operations
// shared with the scenes are tNamedRecord's.
#include <json/value.h>

#include <initializer_list>

#include "qxhue_record.h"

class cQXHue_Group : public qxhue::tNamedRecord<cQXHue_Group> {
public:
    static constexpr uint32 kSchemaVersion = 1;
    static constexpr int kTextBytes = 64;
    static constexpr int kTypeBytes = 32;

    cQXHue_Group() = default;
    cQXHue_Group(const cQXHue_Group& other) : tNamedRecord<cQXHue_Group>() { *this = other; }
    // Copies the six columns (a NULL id arrives as 0, an empty text as NULL); mCount stays.
    cQXHue_Group& operator=(const cQXHue_Group& other);

    static cZKString GetCreateText();
    // The columns a grid request may sort and filter by.
    static const std::initializer_list<const char*> kGridColumns;

    // The first row with this bridge id of a room, in any letter case (as SelectByName).
    bool SelectByGroupId(const cZKString& groupId);
    // id, name, type, groupid, lightgroupresid; other members of the object stay.
    bool ToJson(Json::Value& object);
    // id, name, type.
    bool ToJsonCells(Json::Value& array);
    // Whether a text column was given more than it holds (logged for `operation`).
    bool HasLongText(const char* operation) const;

    ZKDBSQLite::cBoundType<unsigned int, 8> mId;
    ZKDBSQLite::cBoundType<unsigned int, 8> mOwnerId;
    ZKDBSQLite::cBoundUTF8<kTextBytes> mName;
    ZKDBSQLite::cBoundUTF8<kTypeBytes> mType;
    ZKDBSQLite::cBoundUTF8<kTextBytes> mGroupId;
    ZKDBSQLite::cBoundUTF8<kTextBytes> mLightGroupResId;
    // The row count of the last SelectAll.
    uint32 mCount = 0;
};
