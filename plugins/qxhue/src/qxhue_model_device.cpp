/*
 * Stores bridges and the devices behind them as rows of one table, told apart by the type column.
 * It supplies the table's create text, lookups by the two text ids, saving, and two JSON forms of
 * a row. Save first refuses texts over their column limits, then runs an update or one of two
 * inserts, chosen by type. The bridge's key is kept in the token column, and the JSON forms tell
 * only whether there is one.
 */
#include "qxhue_model_device.h"

#include "qxhue_device_queries.h"
#include "qxhue_record_impl.h"
#include "qxkeys.h"

// Generates the members of tRecord for this type here, where qxhue_record_impl.h is included, so
// that users of the class can link to them without that header.
template class qxhue::tRecord<cQXHue_Device>;

namespace {

// The exact word in any letter case: a type that only starts like it is a device.
bool IsBridgeType(const cZKString& type) {
    const cZKString bridge("bridge");
    return type.Length() == bridge.Length() && type.Compare(bridge, cZKString::kNoCase) == 0;
}
}  // namespace

// Every column of the table except token, so the bridge's key is not among the grid's columns.
const std::initializer_list<const char*> cQXHue_Device::kGridColumns = {"id",
                                                                        "ownerid",
                                                                        "roles",
                                                                        "url",
                                                                        "type",
                                                                        "name",
                                                                        "deviceid",
                                                                        "bridgeid",
                                                                        "timezone",
                                                                        "bridgeresid",
                                                                        "zigbeeresid",
                                                                        "lightresid",
                                                                        "entertainmentresid"};

cQXHue_Device& cQXHue_Device::operator=(const cQXHue_Device& other) {
    // Copies column by column, token included. A column added to the table has to be added below
    // as well, or assigned records silently lack its value.
    if (this == &other) return *this;
    mId.Set(other.mId.Get());
    mOwnerId.Set(other.mOwnerId.Get());
    mRoles.Set(other.mRoles.Get());
    mUrl.Set(other.mUrl.Get());
    mName.Set(other.mName.Get());
    mType.Set(other.mType.Get());
    mDeviceId.Set(other.mDeviceId.Get());
    mBridgeId.Set(other.mBridgeId.Get());
    mTimezone.Set(other.mTimezone.Get());
    mToken.Set(other.mToken.Get());
    mBridgeResId.Set(other.mBridgeResId.Get());
    mZigbeeResId.Set(other.mZigbeeResId.Get());
    mLightResId.Set(other.mLightResId.Get());
    mEntertainmentResId.Set(other.mEntertainmentResId.Get());
    return *this;
}

cZKString cQXHue_Device::GetCreateText() {
    // The number beside each piece is the byte limit of a text column, and 0 stands for an integer
    // column without one. Each piece after the first brings its own leading comma. A new text
    // column also belongs in HasLongText and in operator=.
    return qxhue::CreateText("qxhue_device", kSchemaVersion,
                             {{" id INTEGER PRIMARY KEY", 0},
                              {", ownerid INTEGER", 0},
                              {", roles INTEGER", 0},
                              {", url", kUrlBytes},
                              {", type", kTextBytes},
                              {", name", kTextBytes},
                              {", deviceid", kTextBytes},
                              {", bridgeid", kTextBytes},
                              {", timezone", kTextBytes},
                              {", token", kTextBytes},
                              {", bridgeresid", kTextBytes},
                              {", zigbeeresid", kTextBytes},
                              {", lightresid", kTextBytes},
                              {", entertainmentresid", kTextBytes}});
}

bool cQXHue_Device::SelectByBridgeId(const cZKString& bridgeId) {
    // Looks up by the id the bridge itself reports, not by the row id. On true this record holds
    // the row found, which discovery relies on to change the address and save it back.
    return qxhue::SelectByText<cDBQuerySelectByBridgeId_HueDevice>(*this, &cQXHue_Device::mBridgeId, bridgeId,
                                                                   "cQXHue_Device", "SelectByBridgeId");
}

bool cQXHue_Device::SelectByDeviceId(const cZKString& deviceId) {
    return qxhue::SelectByText<cDBQuerySelectByDeviceId_HueDevice>(*this, &cQXHue_Device::mDeviceId, deviceId,
                                                                   "cQXHue_Device", "SelectByDeviceId");
}

bool cQXHue_Device::HasLongText(const char* operation) const {
    // Lists all eleven text columns of the create text. One left out here would reach the database
    // without Save having checked its length.
    return qxhue::HasLongText("cQXHue_Device", operation,
                              {{"url", mUrl},
                               {"name", mName},
                               {"type", mType},
                               {"deviceid", mDeviceId},
                               {"bridgeid", mBridgeId},
                               {"timezone", mTimezone},
                               {"token", mToken},
                               {"bridgeresid", mBridgeResId},
                               {"zigbeeresid", mZigbeeResId},
                               {"lightresid", mLightResId},
                               {"entertainmentresid", mEntertainmentResId}});
}

bool cQXHue_Device::Save(bool isNew) {
    // Comes before any query, so a text that is too long leaves the table unchanged and the caller
    // gets false.
    if (HasLongText("Save")) return false;
    // An existing row is updated by the same query whatever its type; the type matters only for an
    // insert.
    if (!isNew) return qxhue::Write<cDBQueryUpdate_HueDevice>(*this);
    // The type has to be set before a new row is saved, since it decides the query. "Bridge" and
    // "bridge" both take this one; an empty type falls through to the device insert.
    if (IsBridgeType(mType.Get())) return qxhue::Insert<cDBQueryInsert_HueBridge>(*this);
    return qxhue::Insert<cDBQueryInsert_HueDevice>(*this);
}

bool cQXHue_Device::ToJson(Json::Value& object) {
    object[kKey_id.GetKeyName()] = mId.Get();
    object[kKey_type.GetKeyName()] = mType.c_str();
    object[kKey_url.GetKeyName()] = mUrl.c_str();
    object[kKey_name.GetKeyName()] = mName.c_str();
    object[kKey_timezone.GetKeyName()] = mTimezone.c_str();
    object[kKey_deviceid.GetKeyName()] = mDeviceId.c_str();
    // Gives true or false in place of the token, so the key does not leave through this object.
    object[kKey_authorized.GetKeyName()] = mToken.Get().Length() > 0;
    return true;
}

bool cQXHue_Device::ToJsonCells(Json::Value& array) {
    // The cells carry no names, so their order is the contract with the reader: id, type, name,
    // device id, pairing state.
    array.append(mId.Get());
    array.append(mType.c_str());
    array.append(mName.c_str());
    array.append(mDeviceId.c_str());
    // The unpaired state is an HTML character reference for a cross, so it shows as one only where
    // the cell is inserted as HTML.
    array.append(mToken.Get().Length() > 0 ? "authorized" : "&#x2718;");
    return true;
}
