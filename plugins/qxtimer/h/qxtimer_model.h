#pragma once
// The streamer's timers (table qxtimer_timer): one row per named stopwatch, countdown, periodic
// announcement or step counter. The record is at once the row and the state of a running timer,
// so the plugin's running list holds the same objects the queries fill.
#include <json/value.h>

#include <functional>

#include "dbbinding.h"
#include "dbinterfaces.h"
#include "dbpredicate.h"
#include "zkiconfig.h"
#include "zkobject.h"
#include "zkstring.h"
#include "zkkeyname.h"

namespace qxtimer {
// The configuration key of a name.
using zkkeyname::Key;
}  // namespace qxtimer

class cQXTimer_Timer : public tAtomicUnknown<cIDBBinding> {
public:
    static constexpr int32 kSchemaVersion = 3;
    // A stored definition without a version tag (or with 0) is read as this version.
    static constexpr int32 kUntaggedVersion = 2;
    static constexpr int kNameBytes = 16;
    static constexpr int kMsgBytes = 256;
    static constexpr int kFontBytes = 32;
    static constexpr int kStyleBytes = 12;
    static constexpr int kTriggerParamBytes = 128;

    enum eType : uint32 {
        kTimerTypeNone = 0,
        kTimerTypeStopwatch = 1,
        kTimerTypeCountdown = 2,
        kTimerTypePeriodic = 3,
        kTimerTypeStep = 4,
    };
    enum eTrigger : uint32 {
        kTriggerNone = 0,
        kTriggerOnStreamStart = 1,
        kTriggerOnBotJoinedChat = 2,
        kTriggerOnTimerPluginLoaded = 3,
        kTriggerOnOBSSceneChanged = 4,  // the trigger parameter holds the scene name
    };

    // A timer's clock in milliseconds of the plugin's clock: the caller passes "now".
    class cClock {
    public:
        void Start(uint64 now) {
            mStart = now;
            mRunning = true;
        }
        // Freezes the elapsed time.
        void Stop(uint64 now) {
            if (!mRunning) return;
            mStopped = now;
            mRunning = false;
        }
        uint64 Elapsed(uint64 now) const {
            const uint64 end = mRunning ? now : mStopped;
            return end > mStart ? end - mStart : 0;
        }
        bool IsRunning() const { return mRunning; }

    private:
        uint64 mStart = 0;
        uint64 mStopped = 0;
        bool mRunning = false;
    };

    cQXTimer_Timer() = default;
    cQXTimer_Timer(const cQXTimer_Timer& other) : tAtomicUnknown<cIDBBinding>() { *this = other; }
    // Copies the seventeen columns (a NULL number arrives as 0); runtime fields stay.
    cQXTimer_Timer& operator=(const cQXTimer_Timer& other);

    // Creates the table, or rebuilds an older one keeping its rows.
    static bool CreateTable(cIDBConnection* connection);
    static cZKString GetCreateText();
    // The copied columns for a stored version: triggerparam only from version 2 on.
    static void ColumnList(int32 storedVersion, cZKString& out);

    // "Stopwatch", "Countdown", "Periodic", "Step"; "None" for 0 and every other value.
    static const char* GetTypeName(uint32 type);

    // The overlay message {"id","duration","txt"}; false (nothing written) when the display is
    // empty or already sent.
    bool ToOverlayJson(Json::Value& message) const;
    // The seventeen form keys.
    bool ToJson(Json::Value& object) const;
    // Reads the sixteen columns other than id from a form (missing keys: 0, false, "").
    bool FromConfig(cIConfig* form);
    // Appends the five grid cells: id, enabled mark, name, type name, period.
    bool ToJsonCells(Json::Value& cells) const;
    // True when a text column was given more bytes than it holds (it is then empty).
    bool HasOverflow() const;

    // Loads the row into this record; false for 0 or a missing row (mId then holds `id`).
    bool SelectById(uint32 id);
    // Loads the first row with this name (case-sensitive); false for "" or a missing row.
    bool SelectByName(const cZKString& name);
    // Loads each row of the trigger in turn and calls onRow after each (false ends the walk);
    // true when a row came. False at once for trigger 0.
    bool SelectAllByTrigger(uint32 trigger, const std::function<bool()>& onRow);
    // The same for rows of the trigger whose parameter equals `param` (or differs from it when
    // `notEqual`); a NULL parameter matches neither. The loaded rows leave mTriggerParam empty.
    bool SelectAllByTriggerParam(uint32 trigger, const cZKString& param, bool notEqual,
                                 const std::function<bool()>& onRow);
    // Counts every row into mCount, then walks the predicate's page; true when a row came.
    bool SelectAll(const cDBPredicate& predicate, const std::function<bool()>& onRow);
    // The number of stored timers (0 without a database).
    static uint32 Count();
    // Inserts when mId is NULL (and takes the new id), else updates that row. True when the
    // statement ran.
    bool Save();
    // True when the statement ran (also for an id without a row); false for 0.
    static bool DeleteById(uint32 id);

    // Columns, in record order.
    ZKDBSQLite::cBoundType<unsigned int, 8> mId;
    ZKDBSQLite::cBoundUTF8<kNameBytes> mName;
    ZKDBSQLite::cBoundType<unsigned int, 8> mTimerType;
    ZKDBSQLite::cBoundType<bool, 2> mIsEnabled;
    ZKDBSQLite::cBoundType<unsigned int, 8> mPeriod;
    ZKDBSQLite::cBoundUTF8<kMsgBytes> mMsgRunning;
    ZKDBSQLite::cBoundUTF8<kMsgBytes> mMsgStopped;
    ZKDBSQLite::cBoundType<unsigned int, 8> mX;
    ZKDBSQLite::cBoundType<unsigned int, 8> mY;
    ZKDBSQLite::cBoundUTF8<kFontBytes> mFontFamily;
    ZKDBSQLite::cBoundType<unsigned int, 8> mFontSize;
    ZKDBSQLite::cBoundUTF8<kStyleBytes> mFillStyle;
    ZKDBSQLite::cBoundUTF8<kStyleBytes> mStrokeStyle;
    ZKDBSQLite::cBoundType<unsigned int, 8> mStrokeWidth;
    ZKDBSQLite::cBoundType<unsigned int, 8> mTrigger;
    ZKDBSQLite::cBoundUTF8<kTriggerParamBytes> mTriggerParam;
    ZKDBSQLite::cBoundType<unsigned int, 8> mOnExpiryCommandId;

    // Runtime state, never stored.
    bool mDirty = false;           // the display changed and no overlay has been sent it
    uint64 mLastPacked = 0;        // the packed day/hour/minute/second value last shown
    bool mRunning = false;         // counting
    cZKString mDisplay;            // current display text
    cZKString mFinalMsg;           // the stopped message as expanded at start
    cZKString mReminderViewer;     // the viewer a remind-me run whispers to
    cZKString mReminderService;    // where a remind-me run's lines go: the request's service
    cZKString mReminderChannel;    // ... and channel
    cClock mClock;
    uint64 mRemoveAfter = 0;       // clock time after which a stopped record leaves the list
    uint32 mCount = 0;             // rows counted by the last SelectAll
};

// Finds a running record by id.
bool operator==(const tAutoRefCount<cQXTimer_Timer>& timer, uint32 id);
