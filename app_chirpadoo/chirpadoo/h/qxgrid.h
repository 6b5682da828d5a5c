#pragma once
// A grid route's answer, as every admin grid reads it: the predicate from the request's paging,
// sorting and filter (a refused request answers 400 with the reason), one page of rows with their
// cells, and the pager's figures over the count the table gives.
#include <json/value.h>

#include <functional>
#include <initializer_list>

#include "dbpredicate.h"
#include "vqhttptransaction.h"

namespace qxgrid {

// One row: {"id": id, "cell": [the cells `cells` appends]}.
inline Json::Value Row(uint32 id, const std::function<void(Json::Value&)>& cells) {
    Json::Value row(Json::objectValue);
    row["id"] = id;
    Json::Value list(Json::arrayValue);
    cells(list);
    row["cell"] = list;
    return row;
}

// Answers a grid request whose sort and filter may name `columns`: `select` appends the rows of
// the predicate's page and answers the count the pager goes by.
inline uint32 Reply(cHttpTransaction* transaction, std::initializer_list<const char*> columns,
                    const std::function<uint32(const cDBPredicate&, Json::Value&)>& select) {
    cDBPredicate predicate(transaction->mRequest.mQuery, columns);
    if (predicate.IsRefused()) {
        Json::Value error(Json::objectValue);
        error["error"] = cDBPredicate::GetGridResultText(predicate.GetGridResult());
        transaction->mResponse.SetStatusCode(400);
        return static_cast<uint32>(transaction->SetJson(error));
    }
    Json::Value rows(Json::arrayValue);
    const uint32 records = select(predicate, rows);
    const uint64 perPage = predicate.GetCount() > 0 ? static_cast<uint64>(predicate.GetCount()) : 1u;
    Json::Value answer(Json::objectValue);
    answer["total"] = static_cast<double>((static_cast<uint64>(records) + perPage - 1) / perPage);
    answer["page"] = static_cast<uint32>(predicate.GetPage());
    answer["records"] = records;
    answer["rows"] = rows;
    return static_cast<uint32>(transaction->SetJson(answer));
}

}  // namespace qxgrid
