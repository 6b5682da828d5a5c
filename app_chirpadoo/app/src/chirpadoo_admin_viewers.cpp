// The viewers pages of the admin web: the viewer grid, nick completion, one viewer's details and
// note, and the statistics chart.
#include <json/json.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <vector>

#include "chirpadoo_app.h"
#include "config.h"
#include "dbpredicate.h"
#include "qxconnector_lookup.h"
#include "qxuserlevels.h"
#include "qxweb.h"
#include "qxviewer_model.h"
#include "qxviewerstat_model.h"
#include "vqhttptransaction.h"
#include "zklog.h"
#include "zkkeyname.h"

namespace {

using zkkeyname::Key;

// The only names a grid request may sort or filter by.
const std::initializer_list<const char*> kViewerGridColumns = {"qxviewerid", "nick",    "roles",    "created",
                                                               "updated",    "service", "serviceid"};

// The grid's "nick contains" filter reads the nicks' trigram index where it pays.
const cDBPredicate::sTrigramIndex kViewerNickTrigram = {"nick", cQXViewer::kNickTrigramNarrowing,
                                                        &cQXViewer::NickTrigramQuery};

constexpr uint32 kTypeaheadCount = 10;
// Each bucket is one more sum on the main thread; a chart has no use for more points.
constexpr uint64 kMaxRangeSteps = 1000;

// The connectors whose icons the grid shows, in this order.
constexpr const char* kIconConnectors[] = {"qxtwitch", "qxdiscord", "qxyoutube"};

struct cStatType {
    const char* mText;
    uint32 mValue;
};
constexpr cStatType kStatTypes[] = {
    {"Views", 1},          {"Follows", 2},      {"Subs", 4},         {"Mods", 5},     {"Joins", 6},
    {"Parts", 7},          {"Timeouts", 8},     {"Bans", 9},         {"Notifys", 11}, {"Bits", 12},
    {"Bit Donations", 13}, {"$ Donations", 14}, {"$ Donations", 15},
};

bool PathIs(const cZKString& path, const char* url) { return path.StartsWith(cZKString(url)); }

std::string Html(const cZKString& text) { return text.XmlEscape(false).GetString(); }

}  // namespace

cZKString cChirpadoo_App::GetViewerServiceIcons(uint32 qxviewerid) {
    cZKString icons;
    for (const char* connector : kIconConnectors) {
        const cZKString id(connector);
        if (!GetPlugin(id, nullptr) || !qxconnectors::ConnectorHasViewer(id, qxviewerid)) continue;
        icons.AppendFormat("<img src=\"/plugin/%s/icon-64.png\" width=\"24\" height=\"24\">", connector);
    }
    return icons;
}

uint32 cChirpadoo_App::OnHTTPViewers(cHttpTransaction* transaction) {
    const cZKHttpRequest& request = transaction->mRequest;
    const cZKString& path = request.mUrl;
    const bool get = request.mMethod == cZKHttpRequest::kMethodGet;
    const bool post = request.mMethod == cZKHttpRequest::kMethodPost;
    cIConfig& query = transaction->mRequest.mQuery;

    if (get && PathIs(path, "/viewers/data/search")) {
        cDBPredicate predicate(query, kViewerGridColumns, &kViewerNickTrigram);
        if (predicate.IsRefused()) {
            ZKLog(4, kLogMAIN, "viewer grid request refused: %s",
                  cDBPredicate::GetGridResultText(predicate.GetGridResult()));
            return qxweb::Refuse(transaction, "Viewers", cDBPredicate::GetGridResultText(predicate.GetGridResult()));
        }
        // Without a sort column the rows come in id order, as a scan of the table gives them; a
        // filter read through the nick index would give its own order otherwise.
        if (predicate.mSortColumn.Length() == 0) predicate.SetOrderBy(cZKString("qxviewerid"), cZKString("asc"));
        cQXViewer viewer;
        Json::Value rows(Json::arrayValue);
        viewer.SelectGridPage(predicate, [this, &viewer, &rows] {
            cZKString roles;
            FormatUserLevelFlags(viewer.GetRoles(), roles);
            Json::Value row(Json::objectValue);
            row["id"] = viewer.GetId();
            Json::Value cell(Json::arrayValue);
            cell.append(viewer.GetId());
            cell.append(Html(roles));
            cell.append(Html(viewer.GetNick()));
            cell.append(GetViewerServiceIcons(viewer.GetId()).GetString());
            cell.append(Html(viewer.mCreated.GetString()));
            row["cell"] = cell;
            rows.append(row);
            return true;
        });
        const uint32 records = viewer.mRecordCount;
        Json::Value answer(Json::objectValue);
        answer["page"] = predicate.GetPage();
        answer["total"] = std::ceil(static_cast<double>(records) / std::max<int32>(1, predicate.GetCount()));
        answer["rows"] = rows;
        answer["records"] = records;
        return static_cast<uint32>(transaction->SetJson(answer));
    }

    if (get && PathIs(path, "/viewers/data/typeahead")) {
        Json::Value nicks(Json::arrayValue);
        const cZKString& text = query.GetString(Key("query"));
        const cZKString pattern = ZKDB::ContainsPattern(text);
        // A pattern wider than a nick matches none.
        if (pattern.Length() <= static_cast<size_t>(cQXViewer::kNickBytes)) {
            cQXViewer viewer;
            // The completion shows nicks, never how many match.
            viewer.SelectFirstHolding(text, kTypeaheadCount, [&viewer, &nicks] {
                nicks.append(viewer.GetNick().GetString());
                return nicks.size() < kTypeaheadCount;
            });
        }
        return static_cast<uint32>(transaction->SetJson(nicks));
    }

    if (get && PathIs(path, "/viewers/data/viewer")) {
        cQXViewer viewer;
        Json::Value answer(Json::objectValue);
        const uint32 id = query.GetUint32(Key("id"), 0);
        if (id != 0 && viewer.SelectById(id))
            viewer.ToJson(answer);
        else
            answer["id"] = -1;
        return static_cast<uint32>(transaction->SetJson(answer));
    }

    if (post && PathIs(path, "/viewers/config/viewer")) {
        cConfig form;
        // The note is text as the store keeps it: UTF-8 without a NUL, at most what the column holds;
        // a refusal names the field so that the page shows it beside the note.
        if (!ReadAdminForm(transaction, form, "Update Viewer Note", "OnHTTPViewers", nullptr,
                           {qxweb::IntField("id", 0, 0xFFFFFFFFll), qxweb::TextField("notes", cQXViewer::kNotesBytes)}))
            return 1;
        // A post without the note changes nothing.
        if (!form.IsSwitchPresent(Key("notes"))) return AnswerAdminStatus(transaction, 200, "Update Viewer Note", "Successful");
        const cZKString& notes = form.GetString(Key("notes"));
        cQXViewer viewer;
        const uint32 id = form.GetUint32(Key("id"), 0);
        if (id != 0 && viewer.SelectById(id)) {
            viewer.mNotes.Set(notes);
            if (!viewer.UpdateNotes()) return qxweb::NotStored(transaction, "Update Viewer Note");
        }
        return AnswerAdminStatus(transaction, 200, "Update Viewer Note", "Successful");
    }
    return 0;
}

uint32 cChirpadoo_App::OnHTTPViewerStats(cHttpTransaction* transaction) {
    const cZKString& path = transaction->mRequest.mUrl;
    cIConfig& query = transaction->mRequest.mQuery;

    if (PathIs(path, "/viewers/options/stats")) {
        Json::Value options(Json::arrayValue);
        for (const cStatType& type : kStatTypes) {
            Json::Value option(Json::objectValue);
            option["text"] = type.mText;
            option["value"] = type.mValue;
            options.append(option);
        }
        return static_cast<uint32>(transaction->SetJson(options));
    }

    if (PathIs(path, "/viewers/data/stats")) {
        const uint64 rangeMin = query.GetUint64(Key("rangemin"), 0);
        const uint64 rangeMax = query.GetUint64(Key("rangemax"), 0);
        uint64 steps = query.GetUint64(Key("rangesteps"), 0);
        if (steps == 0) steps = 1;
        if (steps > kMaxRangeSteps) steps = kMaxRangeSteps;
        Json::Value answer(Json::objectValue);
        Json::Value& items = answer["items"] = Json::Value(Json::arrayValue);
        const uint64 width = rangeMin < rangeMax ? (rangeMax - rangeMin) / steps : 0;
        if (width == 0) return static_cast<uint32>(transaction->SetJson(answer));

        cQXViewerStat filter;
        filter.mService.Set(query.GetString(Key("service")));
        filter.mType.Set(query.GetUint32(Key("type"), 0));
        std::vector<int64> sums;
        if (!filter.SumBuckets(rangeMin, width, static_cast<uint32>(steps), sums))
            return AnswerAdminStatus(transaction, 500, "Viewer Statistics", "The statistics could not be read");
        for (uint64 i = 0; i < steps; ++i) {
            Json::Value item(Json::objectValue);
            item["x"] = static_cast<Json::UInt64>(rangeMin + i * width);
            item["y"] = static_cast<Json::Int64>(sums[static_cast<size_t>(i)]);
            items.append(item);
        }
        return static_cast<uint32>(transaction->SetJson(answer));
    }
    return 0;
}
