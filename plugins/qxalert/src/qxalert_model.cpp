// The alert table: creation and upgrade, the record's operations and forms, and the overlay
// instance built from a record.
#include "qxalert_model.h"

#include <strings.h>

#include <cstring>
#include <sstream>
#include <string>

#include "media_model.h"
#include "qxalert_queries.h"
#include "vqhttpd.h"
#include "vqscript.h"
#include "zkframework.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zkprocess.h"
#include "zkkeyname.h"

namespace {

// The 30 columns in table order: the rebuild's copy list.
constexpr const char* kTableColumns[] = {
    "id",          "isenabled",   "plugin",    "category",  "name",       "enableshoutout", "shoutout",
    "duration",    "text",        "textx",     "texty",     "textz",      "fontfamily",     "fontsize",
    "fillstyle",   "strokestyle", "strokewidth", "textanim", "textradius", "imageid",       "imagex",
    "imagey",      "imagez",      "sfxid",     "enableevent", "enableoverlay", "imagetoken", "imagexscale",
    "imageyscale", "imagerot"};

using zkkeyname::Key;

void CopyId(ZKDBSQLite::cBoundType<unsigned int, 8>& to, const ZKDBSQLite::cBoundType<unsigned int, 8>& from) {
    to = from;
    if (const_cast<ZKDBSQLite::cBoundType<unsigned int, 8>&>(from).IsNull()) to.SetNull();
}

Json::Value Text(const cZKString& text) { return Json::Value(text.GetString(), text.GetString() + text.Length()); }

// The columns of the stored table, comma-separated in its order ("" when it cannot be read).
std::string StoredColumns(cIDBConnection* connection) {
    cZKString names;
    if (connection == nullptr ||
        !connection->SimpleQuery(cZKString("SELECT group_concat(name, ',') FROM pragma_table_info('qxalert_alert')"),
                                 true, &names))
        return std::string();
    return std::string(names.GetString(), names.Length());
}

bool HasColumn(const std::string& stored, const char* column) {
    std::stringstream list(stored);
    std::string name;
    while (std::getline(list, name, ','))
        if (strcasecmp(name.c_str(), column) == 0) return true;
    return false;
}

}  // namespace

// --- Record -------------------------------------------------------------------------------------

cQXAlert_Alert::cQXAlert_Alert() {
    mId.Set(kUnsavedId);
    mIsEnabled.Set(false);
    mPlugin.Set("qxalert");
    mCategory.Set("main");
    mEnableEvent.Set(false);
    mEnableShoutout.Set(false);
    mEnableOverlay.Set(false);
    mImageToken.Set("$(AlertSelectedImage)");
    mImageXScale.Set(10);
    mImageYScale.Set(10);
    mImageRot.Set(0);
}

cQXAlert_Alert::cQXAlert_Alert(const cQXAlert_Alert& other) : tAtomicUnknown<cIDBBinding>() { *this = other; }

cQXAlert_Alert& cQXAlert_Alert::operator=(const cQXAlert_Alert& other) {
    if (this == &other) return *this;
    CopyId(mId, other.mId);
    mIsEnabled = other.mIsEnabled;
    mPlugin.Set(other.mPlugin.Get());
    mCategory.Set(other.mCategory.Get());
    mName.Set(other.mName.Get());
    mText.Set(other.mText.Get());
    mEnableEvent = other.mEnableEvent;
    mEnableShoutout = other.mEnableShoutout;
    mShoutout.Set(other.mShoutout.Get());
    mEnableOverlay = other.mEnableOverlay;
    mDuration = other.mDuration;
    mTextX = other.mTextX;
    mTextY = other.mTextY;
    mTextZ = other.mTextZ;
    mFontFamily.Set(other.mFontFamily.Get());
    mFontSize = other.mFontSize;
    mFillStyle.Set(other.mFillStyle.Get());
    mStrokeStyle.Set(other.mStrokeStyle.Get());
    mStrokeWidth = other.mStrokeWidth;
    mTextAnim.Set(other.mTextAnim.Get());
    mTextRadius = other.mTextRadius;
    mImageToken.Set(other.mImageToken.Get());
    mImageId = other.mImageId;
    mImageX = other.mImageX;
    mImageY = other.mImageY;
    mImageZ = other.mImageZ;
    mImageXScale = other.mImageXScale;
    mImageYScale = other.mImageYScale;
    mImageRot = other.mImageRot;
    mSfxId = other.mSfxId;
    return *this;
}

cZKString cQXAlert_Alert::GetCreateText() {
    cZKString sql("CREATE TABLE if not exists qxalert_alert");
    sql.AppendFormat("/*ver%04lu*/", static_cast<unsigned long>(kSchemaVersion));
    sql.Append("(");
    sql.Append("id INTEGER PRIMARY KEY AUTOINCREMENT");
    sql.Append(", isenabled INTEGER");
    sql.AppendFormat(", plugin VARCHAR (%d) NOT NULL COLLATE NOCASE", kNameBytes);
    sql.AppendFormat(", category VARCHAR (%d) NOT NULL COLLATE NOCASE", kNameBytes);
    sql.AppendFormat(", name VARCHAR (%d) NOT NULL COLLATE NOCASE", kNameBytes);
    sql.Append(", enableshoutout INTEGER");
    sql.AppendFormat(", shoutout VARCHAR (%d) NOT NULL", kNameBytes);
    sql.Append(", duration INTEGER");
    sql.AppendFormat(", text VARCHAR (%d) NOT NULL", kTextBytes);
    sql.Append(", textx INTEGER");
    sql.Append(", texty INTEGER");
    sql.Append(", textz INTEGER");
    sql.AppendFormat(", fontfamily VARCHAR (%d) NOT NULL", kNameBytes);
    sql.Append(", fontsize INTEGER");
    sql.AppendFormat(", fillstyle VARCHAR (%d) NOT NULL", kStyleBytes);
    sql.AppendFormat(", strokestyle VARCHAR (%d) NOT NULL", kStyleBytes);
    sql.Append(", strokewidth INTEGER");
    sql.AppendFormat(", textanim VARCHAR (%d) NOT NULL", kNameBytes);
    sql.Append(", textradius INTEGER");
    sql.Append(", imageid INTEGER DEFAULT 0");
    sql.Append(", imagex INTEGER");
    sql.Append(", imagey INTEGER");
    sql.Append(", imagez INTEGER");
    sql.Append(", sfxid INTEGER DEFAULT 0");
    sql.Append(", enableevent INTEGER");
    sql.Append(", enableoverlay INTEGER");
    sql.AppendFormat(", imagetoken VARCHAR (%d)", kImageTokenBytes);
    sql.Append(", imagexscale INTEGER");
    sql.Append(", imageyscale INTEGER");
    sql.Append(", imagerot INTEGER");
    sql.Append(", FOREIGN KEY (imageid) REFERENCES qxmedia_media (id) ON UPDATE CASCADE ON DELETE SET DEFAULT");
    sql.Append(", FOREIGN KEY (sfxid) REFERENCES qxmedia_media (id) ON UPDATE CASCADE ON DELETE SET DEFAULT");
    sql.Append(")");
    return sql;
}

void cQXAlert_Alert::ColumnList(int32, cZKString& out) {
    bool first = true;
    for (const char* column : kTableColumns) {
        out.Append(first ? " " : ",");
        out.Append(column);
        first = false;
    }
}

bool cQXAlert_Alert::CreateTable(cIDBConnection* connection) {
    if (connection == nullptr) return true;
    // An older table may lack some of the columns: a copy naming them would fail and leave the
    // table as it was forever, so only the columns it has are carried over (the others take
    // their defaults).
    const auto columns = [connection](int32 version, cZKString& out) {
        const std::string stored = StoredColumns(connection);
        if (stored.empty()) {
            ColumnList(version, out);
            return;
        }
        bool first = true;
        for (const char* column : kTableColumns) {
            if (!HasColumn(stored, column)) continue;
            out.Append(first ? " " : ",");
            out.Append(column);
            first = false;
        }
    };
    if (!ZKDB::CreateOrUpdateTable(connection, cZKString("qxalert_alert"), GetCreateText(), kUntaggedVersion, columns))
        ZKLog(6, kLogDB, "qxalert_alert - the stored table could not be rebuilt; it is used as it is");
    connection->SimpleQuery(
        cZKString("CREATE UNIQUE INDEX IF NOT EXISTS qxalert_alert_plugin_name_IDX ON qxalert_alert(plugin, name)"),
        true, nullptr);
    // Every event fires an alert by the first word of its name: without this index each lookup
    // reads the whole table.
    connection->SimpleQuery(cZKString("CREATE INDEX IF NOT EXISTS qxalert_alert_firstword_IDX ON qxalert_alert("
                                      "substr(trim(name),1,instr(trim(name)||' ',' ')-1))"),
                            true, nullptr);
    return true;
}

bool cQXAlert_Alert::SelectById(uint32 id) {
    if (id == 0) return false;
    bool found = false;
    qxdb::RunOnDatabase<cDBQuerySelectById_Alert>(
        cDBQuerySelectById_Alert::kName, [id](auto& q) { q.mRec.mId.Set(id); },
        [this, &found](auto& q) {
            if (!q.Fetch()) return;
            *this = q.mOut;
            found = true;
        });
    return found;
}

bool cQXAlert_Alert::SelectByName(const cZKString& name) {
    if (name.Length() == 0) return false;
    bool found = false;
    qxdb::RunOnDatabase<cDBQuerySelectByName_Alert>(
        cDBQuerySelectByName_Alert::kName,
        [&name](auto& q) {
            // A name longer than the column cannot match one stored.
            q.mRec.mName.Set(name);
            return !q.mRec.mName.IsNull();
        },
        [this, &found](auto& q) {
            if (!q.Fetch()) return;
            *this = q.mOut;
            found = true;
        });
    return found;
}

bool cQXAlert_Alert::SelectByPluginName(const cZKString& plugin, const cZKString& name) {
    bool found = false;
    qxdb::RunOnDatabase<cDBQuerySelectByPluginName_Alert>(
        cDBQuerySelectByPluginName_Alert::kName,
        [&plugin, &name](auto& q) {
            // A text longer than its column cannot match one stored.
            q.mRec.mPlugin.Set(plugin);
            q.mRec.mName.Set(name);
            return !q.mRec.mPlugin.IsOverflow() && !q.mRec.mName.IsOverflow();
        },
        [this, &found](auto& q) {
            if (!q.Fetch()) return;
            *this = q.mOut;
            found = true;
        });
    return found;
}

bool cQXAlert_Alert::SelectAll(const cDBPredicate& predicate, std::function<bool()> perRow) {
    if (!perRow) return false;
    return qxdb::SelectPage<cDBQuerySelectCount_Alert, cDBQuerySelectAll_Alert>(
        cDBQuerySelectCount_Alert::kName, cDBQuerySelectAll_Alert::kName, predicate, &mRecordCount, perRow,
        [this](cDBQuerySelectAll_Alert& list) { *this = list.mRec; });
}

bool cQXAlert_Alert::Save() {
    if (mId.IsNull()) {
        return qxdb::RunOnDatabase<cDBQueryInsert_Alert>(
            cDBQueryInsert_Alert::kName, [this](auto& q) { q.mRec = *this; },
            [this](auto& q) { mId.Set(q.mRec.mId.Get()); });
    }
    return qxdb::RunOnDatabase<cDBQueryUpdate_Alert>(cDBQueryUpdate_Alert::kName, [this](auto& q) { q.mRec = *this; });
}

bool cQXAlert_Alert::Delete(uint32 id) {
    if (id == 0) return false;
    return qxdb::RunOnDatabase<cDBQueryDelete_Alert>(cDBQueryDelete_Alert::kName, [id](auto& q) { q.mRec.mId.Set(id); });
}

void cQXAlert_Alert::DeleteAll() {
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() != nullptr) connection->SimpleQuery(cZKString("DELETE FROM qxalert_alert WHERE 1"), true, nullptr);
}

bool cQXAlert_Alert::ToJson(Json::Value& o) {
    o["id"] = mId.Get();
    o["isenabled"] = mIsEnabled.Get();
    o["plugin"] = Text(mPlugin.Get());
    o["category"] = Text(mCategory.Get());
    o["name"] = Text(mName.Get());
    o["enableEvent"] = mEnableEvent.Get();
    o["enableshoutout"] = mEnableShoutout.Get();
    o["shoutout"] = Text(mShoutout.Get());
    o["enableOverlay"] = mEnableOverlay.Get();
    o["duration"] = mDuration.Get();
    o["text"] = Text(mText.Get());
    o["textanim"] = Text(mTextAnim.Get());
    o["textx"] = mTextX.Get();
    o["texty"] = mTextY.Get();
    o["textz"] = mTextZ.Get();
    // The form's font choices carry their names form-encoded ("DejaVu+Sans"); the stored name is
    // plain, so it goes out in their form or the form would select none of them.
    o["fontfamily"] = Text(mFontFamily.Get().UrlDecode().UrlEncode());
    o["fontsize"] = mFontSize.Get();
    o["fillstyle"] = Text(mFillStyle.Get());
    o["strokestyle"] = Text(mStrokeStyle.Get());
    o["strokewidth"] = mStrokeWidth.Get();
    o["textradius"] = mTextRadius.Get();
    o["imagetoken"] = Text(mImageToken.Get());
    o["imageid"] = mImageId.Get();
    o["imagex"] = mImageX.Get();
    o["imagey"] = mImageY.Get();
    o["imagez"] = mImageZ.Get();
    o["imagexscale"] = mImageXScale.Get();
    o["imageyscale"] = mImageYScale.Get();
    o["imagerot"] = mImageRot.Get();
    o["sfxid"] = mSfxId.Get();
    return true;
}

bool cQXAlert_Alert::ToJsonCells(Json::Value& cells) {
    cells.append(mIsEnabled.Get() ? "&#x2714;" : "&#x2718;");
    cells.append(Text(ZKNet::HtmlEscape(mPlugin.Get())));
    cells.append(Text(ZKNet::HtmlEscape(mCategory.Get())));
    cells.append(Text(ZKNet::HtmlEscape(mName.Get())));
    return true;
}

bool cQXAlert_Alert::FromConfig(cIConfig& form) {
    const auto flag = [&form](const char* key) { return form.GetBool(Key(key), false); };
    const auto number = [&form](const char* key) { return form.GetUint32(Key(key), 0); };
    const auto text = [&form](const char* key) { return form.GetString(Key(key)); };
    mIsEnabled.Set(flag("isenabled"));
    mPlugin.Set(text("plugin"));
    mCategory.Set(text("category"));
    mName.Set(text("name"));
    mEnableEvent.Set(flag("enableEvent"));
    mEnableShoutout.Set(flag("enableshoutout"));
    mShoutout.Set(text("shoutout"));
    mEnableOverlay.Set(flag("enableOverlay"));
    mDuration.Set(number("duration"));
    mText.Set(text("text"));
    mTextAnim.Set(text("textanim"));
    mTextX.Set(number("textx"));
    mTextY.Set(number("texty"));
    mTextZ.Set(number("textz"));
    mFontFamily.Set(text("fontfamily").UrlDecode());
    mFontSize.Set(number("fontsize"));
    mFillStyle.Set(text("fillstyle"));
    mStrokeStyle.Set(text("strokestyle"));
    mStrokeWidth.Set(number("strokewidth"));
    mTextRadius.Set(number("textradius"));
    mImageToken.Set(text("imagetoken"));
    mImageId.Set(number("imageid"));
    mImageX.Set(number("imagex"));
    mImageY.Set(number("imagey"));
    mImageZ.Set(number("imagez"));
    mImageXScale.Set(number("imagexscale"));
    mImageYScale.Set(number("imageyscale"));
    mImageRot.Set(number("imagerot"));
    mSfxId.Set(number("sfxid"));
    return true;
}

// --- Overlay instance ---------------------------------------------------------------------------

namespace {

cZKString BaseUrl() {
    cIFramework* fw = ZKProcessFramework();
    cIConfig* config = fw != nullptr ? fw->GetConfig() : nullptr;
    return config != nullptr ? config->GetString(kKey_HTTPD) : cZKString();
}

// The file name of media row `id`; false when there is none.
bool MediaFile(uint32 id, cZKString& file) {
    tAutoRefCount<cMedia> media(new ZK_NEW(kMemDatabase, "cMedia") cMedia());
    if (media.Get() == nullptr || !media->SelectById(id)) return false;
    file = media->mFilename.Get();
    return file.Length() > 0;
}

cZKString Expanded(cIVQScript* script, const cZKString& text) {
    cZKString out;
    if (script != nullptr && text.Length() > 0) script->Expand(out, text, nullptr);
    return out;
}

}  // namespace

void cQXAlert_AlertInst::FromAlert(cIVQScript* script, cQXAlert_Alert& alert, uint32 instanceId) {
    mInstanceId = instanceId;
    mDuration = alert.mDuration.Get();
    mText = Expanded(script, alert.mText.Get());
    mTextX = alert.mTextX.Get();
    mTextY = alert.mTextY.Get();
    mFontFamily = alert.mFontFamily.Get().UrlDecode();
    mFontSize = alert.mFontSize.Get();
    mFillStyle = alert.mFillStyle.Get();
    mStrokeStyle = alert.mStrokeStyle.Get();
    mStrokeWidth = alert.mStrokeWidth.Get();
    mTextRadius = alert.mTextRadius.Get();

    // The image token names this alert's media file, or nothing: a missing row (foreign keys
    // are off, so a deleted file leaves its id behind) must not show the server's base URL.
    const cAssetKey selected = Key("AlertSelectedImage");
    cZKString image;
    if (script != nullptr) {
        if (alert.mImageId.Get() != 0 && MediaFile(alert.mImageId.Get(), image))
            script->GetTokens()[selected] = cToken(BaseUrl() + image);
        else
            script->GetTokens().erase(selected);
    }
    mImageSource = Expanded(script, alert.mImageToken.Get());
    mImageX = alert.mImageX.Get();
    mImageY = alert.mImageY.Get();
    mImageXScale = alert.mImageXScale.Get();
    mImageYScale = alert.mImageYScale.Get();
    mImageRot = alert.mImageRot.Get();

    mSoundFile.Clear();
    if (alert.mSfxId.Get() != 0 && !MediaFile(alert.mSfxId.Get(), mSoundFile)) mSoundFile.Clear();
    mReady = true;
}

bool cQXAlert_AlertInst::ToJson(Json::Value& content) {
    if (!mReady) return false;
    content["id"] = mInstanceId;
    content["duration"] = Json::UInt64(mDuration);
    if (mText.Length() > 0) {
        Json::Value& txt = content["txt"];
        txt["text"] = Text(mText);
        txt["textEffect"] = Text(mTextEffect);
        txt["x"] = mTextX;
        txt["y"] = mTextY;
        txt["fontFamily"] = Text(mFontFamily);
        txt["fontSize"] = mFontSize;
        txt["fillStyle"] = Text(mFillStyle);
        txt["strokeStyle"] = Text(mStrokeStyle);
        txt["strokeWidth"] = mStrokeWidth;
        if (mTextRadius != 0) {
            txt["radius"] = mTextRadius;
        } else {
            // Straight text stands centred on (x, y): a text of any length at the stage's middle
            // stays there instead of running off the right edge.
            txt["fromCenter"] = true;
            txt["align"] = "center";
        }
    }
    if (mImageSource.Length() > 0) {
        Json::Value& img = content["img"];
        img["source"] = Text(mImageSource);
        img["x"] = mImageX;
        img["y"] = mImageY;
        img["xScale"] = mImageXScale;
        img["yScale"] = mImageYScale;
        img["rot"] = mImageRot;
        img["fromCenter"] = false;
    }
    if (mSoundFile.Length() > 0) content["sfx"]["src"] = Text(BaseUrl() + mSoundFile);
    mReady = false;
    return true;
}
