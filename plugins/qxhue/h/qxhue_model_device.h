#pragma once
// The Hue bridges and the devices read from them (table qxhue_device). A bridge row is one whose
// type is "bridge"; it is born with its address only, a device row with its device columns only,
// and later updates write every column. CreateTable, SelectById, SelectAll and DeleteById are
// tRecord's.
#include <json/value.h>

#include <initializer_list>

#include "qxhue_record.h"

class cQXHue_Device : public qxhue::tRecord<cQXHue_Device> {
public:
    static constexpr uint32 kSchemaVersion = 1;
    static constexpr int kUrlBytes = 1025;
    static constexpr int kTextBytes = 64;

    cQXHue_Device() = default;
    cQXHue_Device(const cQXHue_Device& other) : tRecord<cQXHue_Device>() { *this = other; }
    // Copies the fourteen columns (a NULL id arrives as 0, an empty text as NULL); mCount stays.
    cQXHue_Device& operator=(const cQXHue_Device& other);

    static cZKString GetCreateText();
    // The columns a grid request may sort and filter by (the token is not among them).
    static const std::initializer_list<const char*> kGridColumns;

    // Each loads every column of the first row with this id into the record, in any letter case;
    // false, record unchanged, when none has it. An empty text, or one longer than the column, is
    // refused without a statement.
    bool SelectByBridgeId(const cZKString& bridgeId);
    bool SelectByDeviceId(const cZKString& deviceId);
    // isNew: inserts this record (as a bridge row when mType is "bridge" in any letter case: url,
    // type and bridgeid only; else the eight device columns) and sets mId to the new id. Else
    // updates every column of the row mId (true also when no row has it). False, nothing
    // written, when a text column was given more than it holds.
    bool Save(bool isNew);

    // id, type, url, name, timezone, deviceid and "authorized" (whether a token is set); never
    // the token itself.
    bool ToJson(Json::Value& object);
    // id, type, name, deviceid, and "authorized" or "&#x2718;".
    bool ToJsonCells(Json::Value& array);
    // Whether a text column was given more than it holds (logged for `operation`).
    bool HasLongText(const char* operation) const;

    ZKDBSQLite::cBoundType<unsigned int, 8> mId;
    ZKDBSQLite::cBoundType<unsigned int, 8> mOwnerId;
    ZKDBSQLite::cBoundType<unsigned int, 8> mRoles;
    ZKDBSQLite::cBoundUTF8<kUrlBytes> mUrl;
    ZKDBSQLite::cBoundUTF8<kTextBytes> mName;
    ZKDBSQLite::cBoundUTF8<kTextBytes> mType;
    ZKDBSQLite::cBoundUTF8<kTextBytes> mDeviceId;
    ZKDBSQLite::cBoundUTF8<kTextBytes> mBridgeId;
    ZKDBSQLite::cBoundUTF8<kTextBytes> mTimezone;
    ZKDBSQLite::cBoundUTF8<kTextBytes> mToken;
    ZKDBSQLite::cBoundUTF8<kTextBytes> mBridgeResId;
    ZKDBSQLite::cBoundUTF8<kTextBytes> mZigbeeResId;
    ZKDBSQLite::cBoundUTF8<kTextBytes> mLightResId;
    ZKDBSQLite::cBoundUTF8<kTextBytes> mEntertainmentResId;
    // The row count of the last SelectAll.
    uint32 mCount = 1;
};
