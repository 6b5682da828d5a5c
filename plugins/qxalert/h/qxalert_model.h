#pragma once
// The alert table (qxalert_alert): one row per alert, with what firing it does (overlay,
// shout-out, viewer event) and how its overlay content looks. And the overlay instance that a
// fire builds from a row.
#include <functional>

#include <json/value.h>

#include "dbbinding.h"
#include "dbinterfaces.h"
#include "dbpredicate.h"
#include "zkiconfig.h"

class cIVQScript;

class cQXAlert_Alert : public tAtomicUnknown<cIDBBinding> {
public:
    static constexpr int32 kSchemaVersion = 3;
    static constexpr int32 kUntaggedVersion = 2;
    static constexpr int kNameBytes = 256;
    static constexpr int kTextBytes = 2048;
    static constexpr int kStyleBytes = 16;
    static constexpr int kImageTokenBytes = 64;
    // The id of a record that is not stored yet and must not be inserted (Save updates nothing).
    static constexpr uint32 kUnsavedId = 0xFFFFFFFFu;

    // Id kUnsavedId, plugin "qxalert", category "main", imagetoken "$(AlertSelectedImage)",
    // scales 10; everything else empty, false or 0.
    cQXAlert_Alert();
    cQXAlert_Alert(const cQXAlert_Alert& other);
    // Copies the 30 column values (a NULL id stays NULL); mRecordCount stays.
    cQXAlert_Alert& operator=(const cQXAlert_Alert& other);

    // Creates the table, rebuilds a stored one whose definition differs (carrying over the
    // columns it has), then makes the (plugin, name) index. Always true.
    static bool CreateTable(cIDBConnection* connection);
    static cZKString GetCreateText();
    // The 30 columns of a rebuild's copy, in table order.
    static void ColumnList(int32 storedVersion, cZKString& out);

    // False for id 0 or when no row has it (record unchanged).
    bool SelectById(uint32 id);
    // The first row whose trimmed name's first word equals `name` (letter case counts); false
    // for "" or none.
    bool SelectByName(const cZKString& name);
    // The alert of that plugin and name, letter case aside (the pair the unique index keeps
    // apart); false for none (record unchanged).
    bool SelectByPluginName(const cZKString& plugin, const cZKString& name);
    // mRecordCount = the whole table's rows; then every row the predicate selects, loaded into
    // this record before perRow runs, until it answers false. True when a row came; false with
    // an empty perRow (nothing runs) or an empty table.
    bool SelectAll(const cDBPredicate& predicate, std::function<bool()> perRow);
    // Inserts when mId is NULL (mId then holds the new id), else updates row mId (true also when
    // no row has it). False when the statement failed (a duplicate name among others).
    bool Save();
    // False for 0; true when the statement ran, also when no row had the id.
    static bool Delete(uint32 id);
    static void DeleteAll();

    // Every column under its form key. Always true.
    bool ToJson(Json::Value& object);
    // A check mark or a cross, then plugin, category and name, HTML-escaped. Always true.
    bool ToJsonCells(Json::Value& cells);
    // Every column but the id from the form keys (missing: false, 0 or empty). Always true.
    bool FromConfig(cIConfig& form);

    ZKDBSQLite::cBoundType<unsigned int, 8> mId;
    ZKDBSQLite::cBoundType<bool, 1> mIsEnabled;
    ZKDBSQLite::cBoundUTF8<kNameBytes> mPlugin;
    ZKDBSQLite::cBoundUTF8<kNameBytes> mCategory;
    ZKDBSQLite::cBoundUTF8<kNameBytes> mName;
    ZKDBSQLite::cBoundUTF8<kTextBytes> mText;
    ZKDBSQLite::cBoundType<bool, 1> mEnableEvent;
    ZKDBSQLite::cBoundType<bool, 1> mEnableShoutout;
    ZKDBSQLite::cBoundUTF8<kNameBytes> mShoutout;
    ZKDBSQLite::cBoundType<bool, 1> mEnableOverlay;
    ZKDBSQLite::cBoundType<unsigned int, 8> mDuration;
    ZKDBSQLite::cBoundType<unsigned int, 8> mTextX;
    ZKDBSQLite::cBoundType<unsigned int, 8> mTextY;
    ZKDBSQLite::cBoundType<unsigned int, 8> mTextZ;
    ZKDBSQLite::cBoundUTF8<kNameBytes> mFontFamily;
    ZKDBSQLite::cBoundType<unsigned int, 8> mFontSize;
    ZKDBSQLite::cBoundUTF8<kStyleBytes> mFillStyle;
    ZKDBSQLite::cBoundUTF8<kStyleBytes> mStrokeStyle;
    ZKDBSQLite::cBoundType<unsigned int, 8> mStrokeWidth;
    ZKDBSQLite::cBoundUTF8<kNameBytes> mTextAnim;
    ZKDBSQLite::cBoundType<unsigned int, 8> mTextRadius;
    ZKDBSQLite::cBoundUTF8<kImageTokenBytes> mImageToken;
    ZKDBSQLite::cBoundType<unsigned int, 8> mImageId;
    ZKDBSQLite::cBoundType<unsigned int, 8> mImageX;
    ZKDBSQLite::cBoundType<unsigned int, 8> mImageY;
    ZKDBSQLite::cBoundType<unsigned int, 8> mImageZ;
    ZKDBSQLite::cBoundType<unsigned int, 8> mImageXScale;
    ZKDBSQLite::cBoundType<unsigned int, 8> mImageYScale;
    ZKDBSQLite::cBoundType<unsigned int, 8> mImageRot;
    ZKDBSQLite::cBoundType<unsigned int, 8> mSfxId;
    uint32 mRecordCount = 0;
};

// One showing of an alert on the overlays: its content, complete when queued, written once.
class cQXAlert_AlertInst : public tAtomicUnknown<cIDBBinding> {
public:
    cQXAlert_AlertInst() = default;

    // Fills the instance from the alert: the id `instanceId` (the caller numbers its instances
    // one after the other, so two fills of one clock tick never share an id), the duration, the text expanded, the text's
    // look, the image (the token "AlertSelectedImage" set to the alert's media file, or erased
    // without one) and the sound file. Makes it ready.
    void FromAlert(cIVQScript* script, cQXAlert_Alert& alert, uint32 instanceId);
    // Writes "id", "duration" and, when they have a source, "txt", "img" and "sfx"; then the
    // instance is no longer ready. False, nothing written, when it was not ready.
    bool ToJson(Json::Value& content);

    bool mReady = false;
    uint32 mInstanceId = 0;
    cZKString mText;
    cZKString mTextEffect{"bounce"};
    uint64 mShowUntil = 0;
    uint64 mDuration = 1;
    uint32 mTextX = 0;
    uint32 mTextY = 0;
    cZKString mFontFamily;
    uint32 mFontSize = 0;
    cZKString mFillStyle;
    cZKString mStrokeStyle;
    uint32 mStrokeWidth = 0;
    uint32 mTextRadius = 0;
    cZKString mImageSource;
    uint32 mImageX = 0;
    uint32 mImageY = 0;
    uint32 mImageXScale = 0;
    uint32 mImageYScale = 0;
    uint32 mImageRot = 0;
    cZKString mSoundFile;
};
