#include "qxhue_model_group.h"

#include "qxhue_group_queries.h"
#include "qxhue_record_impl.h"
#include "qxkeys.h"

template class qxhue::tRecord<cQXHue_Group>;
template class qxhue::tNamedRecord<cQXHue_Group>;

const std::initializer_list<const char*> cQXHue_Group::kGridColumns = {"id",   "ownerid", "name",
                                                                       "type", "groupid", "lightgroupresid"};

// Through the setters, so that a copy's NULL and too-long marks describe the text it holds.
cQXHue_Group& cQXHue_Group::operator=(const cQXHue_Group& other) {
    if (this == &other) return *this;
    mId.Set(other.mId.Get());
    mOwnerId.Set(other.mOwnerId.Get());
    mName.Set(other.mName.Get());
    mType.Set(other.mType.Get());
    mGroupId.Set(other.mGroupId.Get());
    mLightGroupResId.Set(other.mLightGroupResId.Get());
    return *this;
}

cZKString cQXHue_Group::GetCreateText() {
    return qxhue::CreateText("qxhue_group", kSchemaVersion,
                             {{" id INTEGER PRIMARY KEY", 0},
                              {" ,ownerid INTEGER", 0},
                              {", name", kTextBytes},
                              {", type", kTypeBytes},
                              {", groupid", kTextBytes},
                              {", lightgroupresid", kTextBytes}});
}

bool cQXHue_Group::SelectByGroupId(const cZKString& groupId) {
    return qxhue::SelectByText<cDBQuerySelectByGroupId_HueGroup>(*this, &cQXHue_Group::mGroupId, groupId,
                                                                 "cQXHue_Group", "SelectByGroupId");
}

bool cQXHue_Group::HasLongText(const char* operation) const {
    return qxhue::HasLongText(
        "cQXHue_Group", operation,
        {{"name", mName}, {"type", mType}, {"groupid", mGroupId}, {"lightgroupresid", mLightGroupResId}});
}

bool cQXHue_Group::ToJson(Json::Value& object) {
    object[kKey_id.GetKeyName()] = mId.Get();
    object[kKey_name.GetKeyName()] = mName.c_str();
    object[kKey_type.GetKeyName()] = mType.c_str();
    object[kKey_groupid.GetKeyName()] = mGroupId.c_str();
    object[kKey_lightgroupresid.GetKeyName()] = mLightGroupResId.c_str();
    return true;
}

bool cQXHue_Group::ToJsonCells(Json::Value& array) {
    array.append(mId.Get());
    array.append(mName.c_str());
    array.append(mType.c_str());
    return true;
}
