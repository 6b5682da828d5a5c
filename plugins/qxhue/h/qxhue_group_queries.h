#pragma once
// The statements of the Hue group table.
#include "qxhue_model_group.h"
#include "qxhue_table.h"

template <>
struct qxhue::tRow<cQXHue_Group> {
    static constexpr const char* kTable = "qxhue_group";
    static constexpr int32 kColumns = 6;
    static cZKString Select() {
        return Pieces(
            {"SELECT ", " id", " ,ownerid", " ,name", " ,type", " ,groupid", " ,lightgroupresid", " FROM qxhue_group"});
    }
    static bool Bind(CallbackBase* cb, cQXHue_Group& r) {
        return ZKDB::BindAll(cb, r.mId, r.mOwnerId, r.mName, r.mType, r.mGroupId, r.mLightGroupResId);
    }
};

class cDBQuerySelectCount_HueGroup : public qxdb::cSelectCount {
public:
    static constexpr const char* kName = "cDBQuerySelectCount_HueGroup";
    cDBQuerySelectCount_HueGroup() : cSelectCount(kName, "qxhue_group") {}
};

class cDBQuerySelectAll_HueGroup : public qxhue::tSelectAll<cQXHue_Group> {
public:
    static constexpr const char* kName = "cDBQuerySelectAll_HueGroup";
    cDBQuerySelectAll_HueGroup() : tSelectAll(kName) {}
};

class cDBQuerySelectById_HueGroup : public qxhue::tSelectBy<cQXHue_Group, &cQXHue_Group::mId> {
public:
    static constexpr const char* kName = "cDBQuerySelectById_HueGroup";
    cDBQuerySelectById_HueGroup() : tSelectBy(kName, " id=?") {}
};

class cDBQuerySelectByName_HueGroup : public qxhue::tSelectBy<cQXHue_Group, &cQXHue_Group::mName> {
public:
    static constexpr const char* kName = "cDBQuerySelectByName_HueGroup";
    cDBQuerySelectByName_HueGroup() : tSelectBy(kName, " name=?") {}
};

class cDBQuerySelectByGroupId_HueGroup : public qxhue::tSelectBy<cQXHue_Group, &cQXHue_Group::mGroupId> {
public:
    static constexpr const char* kName = "cDBQuerySelectByGroupId_HueGroup";
    cDBQuerySelectByGroupId_HueGroup() : tSelectBy(kName, " groupid=?") {}
};

class cDBQueryInsert_HueGroup : public qxhue::tInsert<cQXHue_Group> {
public:
    static constexpr const char* kName = "cDBQueryInsert_HueGroup";
    cDBQueryInsert_HueGroup() : tInsert(kName, 5) {}

protected:
    cZKString Text() const override {
        return qxhue::Pieces({"INSERT INTO ", " qxhue_group", " (", "  ownerid", " ,name", " ,type", " ,groupid",
                              " ,lightgroupresid", " )", " VALUES(?,?,?,?,?)"});
    }
    bool Inputs(CallbackBase* cb) override {
        return ZKDB::BindAll(cb, mRec.mOwnerId, mRec.mName, mRec.mType, mRec.mGroupId, mRec.mLightGroupResId);
    }
};

// The web form's update: the name alone.
class cDBQueryUpdate_HueGroup : public qxhue::tKeyedWrite<cQXHue_Group> {
public:
    static constexpr const char* kName = "cDBQueryUpdate_HueGroup";
    cDBQueryUpdate_HueGroup() : tKeyedWrite(kName, 2, "Attempt to update cDBQueryUpdate_HueGroup with invalid index") {}

protected:
    cZKString Text() const override {
        return qxhue::Pieces({"UPDATE ", " qxhue_group", " SET", " name=?", " WHERE", " id=?"});
    }
    bool Inputs(CallbackBase* cb) override { return ZKDB::BindAll(cb, mRec.mName, mRec.mId); }
};

// A room read again from its bridge: every column.
class cDBQueryUpdateAll_HueGroup : public qxhue::tKeyedWrite<cQXHue_Group> {
public:
    static constexpr const char* kName = "cDBQueryUpdateAll_HueGroup";
    cDBQueryUpdateAll_HueGroup()
        : tKeyedWrite(kName, 6, "Attempt to update cDBQueryUpdateAll_HueGroup with invalid index") {}

protected:
    cZKString Text() const override {
        return qxhue::Pieces({"UPDATE ", " qxhue_group", " SET", " ownerid=?", " ,name=?", " ,type=?", " ,groupid=?",
                              " ,lightgroupresid=?", " WHERE", " id=?"});
    }
    bool Inputs(CallbackBase* cb) override {
        return ZKDB::BindAll(cb, mRec.mOwnerId, mRec.mName, mRec.mType, mRec.mGroupId, mRec.mLightGroupResId, mRec.mId);
    }
};

class cDBQueryDelete_HueGroup : public qxhue::tDelete<cQXHue_Group> {
public:
    static constexpr const char* kName = "cDBQueryDelete_HueGroup";
    cDBQueryDelete_HueGroup() : tDelete(kName, "Attempt to delete cDBQueryDelete_HueGroup with invalid index") {}
};

template <>
struct qxhue::tQueries<cQXHue_Group> {
    static constexpr const char* kClass = "cQXHue_Group";
    static constexpr const char* kIndex = "CREATE INDEX IF NOT EXISTS qxhue_group_groupid_idx ON qxhue_group(groupid)";
    using Count = cDBQuerySelectCount_HueGroup;
    using List = cDBQuerySelectAll_HueGroup;
    using ById = cDBQuerySelectById_HueGroup;
    using ByName = cDBQuerySelectByName_HueGroup;
    using Insert = cDBQueryInsert_HueGroup;
    using Update = cDBQueryUpdate_HueGroup;
    using UpdateAll = cDBQueryUpdateAll_HueGroup;
    using Delete = cDBQueryDelete_HueGroup;
};
