#pragma once
// The statements of the Hue device table. Every select reads all fourteen columns, so a row
// loaded and saved again keeps its owner and entertainment service.
#include "qxhue_model_device.h"
#include "qxhue_table.h"

template <>
struct qxhue::tRow<cQXHue_Device> {
    static constexpr const char* kTable = "qxhue_device";
    static constexpr int32 kColumns = 14;
    static cZKString Select() {
        return Pieces({"SELECT ", "  id", " ,ownerid", " ,roles", " ,type", " ,name", " ,url", " ,bridgeid",
                       " ,deviceid", " ,timezone", " ,token", " ,bridgeresid", " ,zigbeeresid", " ,lightresid",
                       " ,entertainmentresid", " FROM qxhue_device"});
    }
    static bool Bind(CallbackBase* cb, cQXHue_Device& r) {
        return ZKDB::BindAll(cb, r.mId, r.mOwnerId, r.mRoles, r.mType, r.mName, r.mUrl, r.mBridgeId, r.mDeviceId,
                             r.mTimezone, r.mToken, r.mBridgeResId, r.mZigbeeResId, r.mLightResId,
                             r.mEntertainmentResId);
    }
};

class cDBQuerySelectCount_HueDevice : public qxdb::cSelectCount {
public:
    static constexpr const char* kName = "cDBQuerySelectCount_HueDevice";
    cDBQuerySelectCount_HueDevice() : cSelectCount(kName, "qxhue_device") {}
};

class cDBQuerySelectAll_HueDevice : public qxhue::tSelectAll<cQXHue_Device> {
public:
    static constexpr const char* kName = "cDBQuerySelectAll_HueDevice";
    cDBQuerySelectAll_HueDevice() : tSelectAll(kName) {}
};

class cDBQuerySelectById_HueDevice : public qxhue::tSelectBy<cQXHue_Device, &cQXHue_Device::mId> {
public:
    static constexpr const char* kName = "cDBQuerySelectById_HueDevice";
    cDBQuerySelectById_HueDevice() : tSelectBy(kName, " id=?") {}
};

class cDBQuerySelectByBridgeId_HueDevice : public qxhue::tSelectBy<cQXHue_Device, &cQXHue_Device::mBridgeId> {
public:
    static constexpr const char* kName = "cDBQuerySelectByBridgeId_HueDevice";
    cDBQuerySelectByBridgeId_HueDevice() : tSelectBy(kName, " bridgeid=?") {}
};

class cDBQuerySelectByDeviceId_HueDevice : public qxhue::tSelectBy<cQXHue_Device, &cQXHue_Device::mDeviceId> {
public:
    static constexpr const char* kName = "cDBQuerySelectByDeviceId_HueDevice";
    cDBQuerySelectByDeviceId_HueDevice() : tSelectBy(kName, " deviceid=?") {}
};

// A bridge is born with its address only.
class cDBQueryInsert_HueBridge : public qxhue::tInsert<cQXHue_Device> {
public:
    static constexpr const char* kName = "cDBQueryInsert_HueBridge";
    cDBQueryInsert_HueBridge() : tInsert(kName, 3) {}

protected:
    cZKString Text() const override {
        return qxhue::Pieces(
            {"INSERT INTO ", " qxhue_device", " (", "  url", " ,type", " ,bridgeid", " )", " VALUES(?,?,?)"});
    }
    bool Inputs(CallbackBase* cb) override { return ZKDB::BindAll(cb, mRec.mUrl, mRec.mType, mRec.mBridgeId); }
};

// A device is born with its device columns only.
class cDBQueryInsert_HueDevice : public qxhue::tInsert<cQXHue_Device> {
public:
    static constexpr const char* kName = "cDBQueryInsert_HueDevice";
    cDBQueryInsert_HueDevice() : tInsert(kName, 8) {}

protected:
    cZKString Text() const override {
        return qxhue::Pieces({"INSERT INTO ", " qxhue_device", " (", "  ownerid", " ,roles", " ,type", " ,name",
                              " ,deviceid", " ,zigbeeresid", " ,lightresid", " ,entertainmentresid", " )",
                              " VALUES(?,?,?,?,?,?,?,?)"});
    }
    bool Inputs(CallbackBase* cb) override {
        return ZKDB::BindAll(cb, mRec.mOwnerId, mRec.mRoles, mRec.mType, mRec.mName, mRec.mDeviceId, mRec.mZigbeeResId,
                             mRec.mLightResId, mRec.mEntertainmentResId);
    }
};

class cDBQueryUpdate_HueDevice : public qxhue::tKeyedWrite<cQXHue_Device> {
public:
    static constexpr const char* kName = "cDBQueryUpdate_HueDevice";
    cDBQueryUpdate_HueDevice()
        : tKeyedWrite(kName, 14, "Attempt to update cDBQueryUpdate_HueDevice with invalid index") {}

protected:
    cZKString Text() const override {
        return qxhue::Pieces({"UPDATE ", " qxhue_device", " SET", " ownerid=?", " ,roles=?", " ,type=?", " ,name=?",
                              " ,url=?", " ,bridgeid=?", " ,deviceid=?", " ,timezone=?", " ,token=?", " ,bridgeresid=?",
                              " ,zigbeeresid=?", " ,lightresid=?", " ,entertainmentresid=?", " WHERE", " id=?"});
    }
    bool Inputs(CallbackBase* cb) override {
        return ZKDB::BindAll(cb, mRec.mOwnerId, mRec.mRoles, mRec.mType, mRec.mName, mRec.mUrl, mRec.mBridgeId,
                             mRec.mDeviceId, mRec.mTimezone, mRec.mToken, mRec.mBridgeResId, mRec.mZigbeeResId,
                             mRec.mLightResId, mRec.mEntertainmentResId, mRec.mId);
    }
};

class cDBQueryDelete_HueDevice : public qxhue::tDelete<cQXHue_Device> {
public:
    static constexpr const char* kName = "cDBQueryDelete_HueDevice";
    cDBQueryDelete_HueDevice() : tDelete(kName, "Attempt to delete cDBQueryDelete_HueDevice with invalid index") {}
};

template <>
struct qxhue::tQueries<cQXHue_Device> {
    static constexpr const char* kClass = "cQXHue_Device";
    static constexpr const char* kIndex =
        "CREATE INDEX IF NOT EXISTS qxhue_device_deviceid_idx ON qxhue_device(deviceid)";
    using Count = cDBQuerySelectCount_HueDevice;
    using List = cDBQuerySelectAll_HueDevice;
    using ById = cDBQuerySelectById_HueDevice;
    using Delete = cDBQueryDelete_HueDevice;
};
