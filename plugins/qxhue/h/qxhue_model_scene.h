#pragma once
// The scenes of the paired Hue bridges (table qxhue_scene), one row per scene; ownerid is the
// bridge's row in qxhue_device, groupid the bridge's id of the scene's room. The operations
// shared with the rooms are tNamedRecord's.
#include <json/value.h>

#include <initializer_list>

#include "qxhue_record.h"

class cQXHue_Scene : public qxhue::tNamedRecord<cQXHue_Scene> {
public:
    static constexpr uint32 kSchemaVersion = 1;
    static constexpr int kTextBytes = 64;

    cQXHue_Scene() = default;
    cQXHue_Scene(const cQXHue_Scene& other) : tNamedRecord<cQXHue_Scene>() { *this = other; }
    // Copies the five columns (a NULL id arrives as 0, an empty text as NULL); mCount stays.
    cQXHue_Scene& operator=(const cQXHue_Scene& other);

    static cZKString GetCreateText();
    // The columns a grid request may sort and filter by.
    static const std::initializer_list<const char*> kGridColumns;

    // The first row with this bridge id of a scene, in any letter case (as SelectByName).
    bool SelectBySceneId(const cZKString& sceneId);
    // id, name; other members of the object stay.
    bool ToJson(Json::Value& object);
    // id, name.
    bool ToJsonCells(Json::Value& array);
    // Whether a text column was given more than it holds (logged for `operation`).
    bool HasLongText(const char* operation) const;

    ZKDBSQLite::cBoundType<unsigned int, 8> mId;
    ZKDBSQLite::cBoundType<unsigned int, 8> mOwnerId;
    ZKDBSQLite::cBoundUTF8<kTextBytes> mName;
    ZKDBSQLite::cBoundUTF8<kTextBytes> mSceneId;
    ZKDBSQLite::cBoundUTF8<kTextBytes> mGroupId;
    // The row count of the last SelectAll; 1 before any.
    uint32 mCount = 1;
};
