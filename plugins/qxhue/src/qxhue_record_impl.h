#pragma once
// The shared record operations, for the record sources that instantiate them.
#include <string>

#include "qxhue_record.h"
#include "qxhue_table.h"

namespace qxhue {

template <class Rec>
bool tRecord<Rec>::CreateTable(cIDBConnection* connection) {
    return qxhue::CreateTable(connection, Rec::GetCreateText(), tQueries<Rec>::kIndex, tQueries<Rec>::kClass);
}

template <class Rec>
bool tRecord<Rec>::SelectById(uint32 id) {
    return qxhue::SelectById<typename tQueries<Rec>::ById>(Self(), id);
}

template <class Rec>
bool tRecord<Rec>::SelectAll(const cDBPredicate& predicate, std::function<bool()> callback) {
    return qxhue::SelectAll<typename tQueries<Rec>::Count, typename tQueries<Rec>::List>(Self(), predicate, callback);
}

template <class Rec>
bool tRecord<Rec>::DeleteById(uint32 id) {
    return qxhue::DeleteById<typename tQueries<Rec>::Delete>(id);
}

template <class Rec>
bool tNamedRecord<Rec>::SelectByName(const cZKString& name) {
    return SelectByText<typename tQueries<Rec>::ByName>(this->Self(), &Rec::mName, name, tQueries<Rec>::kClass,
                                                        "SelectByName");
}

template <class Rec>
bool tNamedRecord<Rec>::SelectByIdOrName(const cZKString& text) {
    const std::string s = text.GetString();
    // Ten digits at most: longer texts do not fit a record id.
    if (!s.empty() && s.size() <= 10 && s.find_first_not_of("0123456789") == std::string::npos) {
        const unsigned long long id = std::stoull(s);
        if (id > 0 && id <= 0xFFFFFFFFull && this->SelectById(static_cast<uint32>(id))) return true;
    }
    return SelectByName(text);
}

template <class Rec>
bool tNamedRecord<Rec>::FromConfig(cIConfig* form) {
    return NameFromConfig(form, this->Self().mName, tQueries<Rec>::kClass);
}

template <class Rec>
bool tNamedRecord<Rec>::Save(bool insert) {
    if (this->Self().HasLongText("Save")) return false;
    if (insert) return Insert<typename tQueries<Rec>::Insert>(this->Self());
    return Write<typename tQueries<Rec>::Update>(this->Self());
}

template <class Rec>
bool tNamedRecord<Rec>::UpdateAll() {
    if (this->Self().HasLongText("UpdateAll")) return false;
    return WriteRow<typename tQueries<Rec>::UpdateAll>(this->Self());
}

}  // namespace qxhue
