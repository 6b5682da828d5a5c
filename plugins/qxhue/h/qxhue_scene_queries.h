#pragma once
// The statements of the Hue scene table.
#include "qxhue_model_scene.h"
#include "qxhue_table.h"

template <>
struct qxhue::tRow<cQXHue_Scene> {
    static constexpr const char* kTable = "qxhue_scene";
    static constexpr int32 kColumns = 5;
    static cZKString Select() {
        return Pieces({"SELECT ", "  id", " ,ownerid", " ,name", " ,sceneid", " ,groupid", " FROM qxhue_scene"});
    }
    static bool Bind(CallbackBase* cb, cQXHue_Scene& r) {
        return ZKDB::BindAll(cb, r.mId, r.mOwnerId, r.mName, r.mSceneId, r.mGroupId);
    }
};

class cDBQuerySelectCount_HueScene : public qxdb::cSelectCount {
public:
    static constexpr const char* kName = "cDBQuerySelectCount_HueScene";
    cDBQuerySelectCount_HueScene() : cSelectCount(kName, "qxhue_scene", " COUNT(1) as potato") {}
};

class cDBQuerySelectAll_HueScene : public qxhue::tSelectAll<cQXHue_Scene> {
public:
    static constexpr const char* kName = "cDBQuerySelectAll_HueScene";
    cDBQuerySelectAll_HueScene() : tSelectAll(kName) {}
};

class cDBQuerySelectById_HueScene : public qxhue::tSelectBy<cQXHue_Scene, &cQXHue_Scene::mId> {
public:
    static constexpr const char* kName = "cDBQuerySelectById_HueScene";
    cDBQuerySelectById_HueScene() : tSelectBy(kName, " id=?") {}
};

class cDBQuerySelectByName_HueScene : public qxhue::tSelectBy<cQXHue_Scene, &cQXHue_Scene::mName> {
public:
    static constexpr const char* kName = "cDBQuerySelectByName_HueScene";
    cDBQuerySelectByName_HueScene() : tSelectBy(kName, " name=?") {}
};

class cDBQuerySelectBySceneId_HueScene : public qxhue::tSelectBy<cQXHue_Scene, &cQXHue_Scene::mSceneId> {
public:
    static constexpr const char* kName = "cDBQuerySelectBySceneId_HueScene";
    cDBQuerySelectBySceneId_HueScene() : tSelectBy(kName, " sceneid=?") {}
};

class cDBQueryInsert_HueScene : public qxhue::tInsert<cQXHue_Scene> {
public:
    static constexpr const char* kName = "cDBQueryInsert_HueScene";
    cDBQueryInsert_HueScene() : tInsert(kName, 4) {}

protected:
    cZKString Text() const override {
        return qxhue::Pieces({"INSERT INTO ", " qxhue_scene", " (", " ownerid", " ,name", " ,sceneid", " ,groupid",
                              " )", " VALUES(?,?,?,?)"});
    }
    bool Inputs(CallbackBase* cb) override {
        return ZKDB::BindAll(cb, mRec.mOwnerId, mRec.mName, mRec.mSceneId, mRec.mGroupId);
    }
};

// The web form's update: the name alone.
class cDBQueryUpdate_HueScene : public qxhue::tKeyedWrite<cQXHue_Scene> {
public:
    static constexpr const char* kName = "cDBQueryUpdate_HueScene";
    cDBQueryUpdate_HueScene() : tKeyedWrite(kName, 2, "Attempt to update cDBQueryUpdate_HueScene with invalid index") {}

protected:
    cZKString Text() const override {
        return qxhue::Pieces({"UPDATE ", " qxhue_scene", " SET", " name=?", " WHERE", " id=?"});
    }
    bool Inputs(CallbackBase* cb) override { return ZKDB::BindAll(cb, mRec.mName, mRec.mId); }
};

// A scene read again from its bridge: every column.
class cDBQueryUpdateAll_HueScene : public qxhue::tKeyedWrite<cQXHue_Scene> {
public:
    static constexpr const char* kName = "cDBQueryUpdateAll_HueScene";
    cDBQueryUpdateAll_HueScene()
        : tKeyedWrite(kName, 5, "Attempt to update cDBQueryUpdateAll_HueScene with invalid index") {}

protected:
    cZKString Text() const override {
        return qxhue::Pieces({"UPDATE ", " qxhue_scene", " SET", " ownerid=?", " ,name=?", " ,sceneid=?", " ,groupid=?",
                              " WHERE", " id=?"});
    }
    bool Inputs(CallbackBase* cb) override {
        return ZKDB::BindAll(cb, mRec.mOwnerId, mRec.mName, mRec.mSceneId, mRec.mGroupId, mRec.mId);
    }
};

class cDBQueryDelete_HueScene : public qxhue::tDelete<cQXHue_Scene> {
public:
    static constexpr const char* kName = "cDBQueryDelete_HueScene";
    cDBQueryDelete_HueScene() : tDelete(kName, "Attempt to delete cDBQueryDelete_HueScene with invalid index") {}
};

template <>
struct qxhue::tQueries<cQXHue_Scene> {
    static constexpr const char* kClass = "cQXHue_Scene";
    static constexpr const char* kIndex = "CREATE INDEX IF NOT EXISTS qxhue_scene_name_idx ON qxhue_scene(name)";
    using Count = cDBQuerySelectCount_HueScene;
    using List = cDBQuerySelectAll_HueScene;
    using ById = cDBQuerySelectById_HueScene;
    using ByName = cDBQuerySelectByName_HueScene;
    using Insert = cDBQueryInsert_HueScene;
    using Update = cDBQueryUpdate_HueScene;
    using UpdateAll = cDBQueryUpdateAll_HueScene;
    using Delete = cDBQueryDelete_HueScene;
};
