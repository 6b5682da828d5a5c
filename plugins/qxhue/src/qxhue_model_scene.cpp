#include "qxhue_model_scene.h"

#include "qxhue_record_impl.h"
#include "qxhue_scene_queries.h"
#include "qxkeys.h"

template class qxhue::tRecord<cQXHue_Scene>;
template class qxhue::tNamedRecord<cQXHue_Scene>;

const std::initializer_list<const char*> cQXHue_Scene::kGridColumns = {"id", "ownerid", "name", "sceneid", "groupid"};

cQXHue_Scene& cQXHue_Scene::operator=(const cQXHue_Scene& other) {
    if (this == &other) return *this;
    mId.Set(other.mId.Get());
    mOwnerId.Set(other.mOwnerId.Get());
    mName.Set(other.mName.Get());
    mSceneId.Set(other.mSceneId.Get());
    mGroupId.Set(other.mGroupId.Get());
    return *this;
}

cZKString cQXHue_Scene::GetCreateText() {
    return qxhue::CreateText("qxhue_scene", kSchemaVersion,
                             {{" id INTEGER PRIMARY KEY", 0},
                              {" , ownerid INTEGER", 0},
                              {", name", kTextBytes},
                              {", sceneid", kTextBytes},
                              {", groupid", kTextBytes}});
}

bool cQXHue_Scene::SelectBySceneId(const cZKString& sceneId) {
    return qxhue::SelectByText<cDBQuerySelectBySceneId_HueScene>(*this, &cQXHue_Scene::mSceneId, sceneId,
                                                                 "cQXHue_Scene", "SelectBySceneId");
}

bool cQXHue_Scene::HasLongText(const char* operation) const {
    return qxhue::HasLongText("cQXHue_Scene", operation,
                              {{"name", mName}, {"sceneid", mSceneId}, {"groupid", mGroupId}});
}

bool cQXHue_Scene::ToJson(Json::Value& object) {
    object[kKey_id.GetKeyName()] = mId.Get();
    object[kKey_name.GetKeyName()] = mName.c_str();
    return true;
}

bool cQXHue_Scene::ToJsonCells(Json::Value& array) {
    array.append(mId.Get());
    array.append(mName.c_str());
    return true;
}
