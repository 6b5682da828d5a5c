#pragma once
// The operations the Hue records share, written once for all three tables. A record class Rec
// derives from tRecord<Rec> (the rooms and scenes from tNamedRecord<Rec>); its queries header
// names its statements in qxhue::tQueries<Rec>, and its own source instantiates the operations.
#include <functional>

#include "dbbinding.h"
#include "dbinterfaces.h"
#include "dbpredicate.h"
#include "zkiconfig.h"

namespace qxhue {

// Specialised in each queries header: kClass (the record's class name, for log lines), kIndex
// (the index statement), and the statement classes Count, List, ById, Delete (tNamedRecord also
// ByName, Insert, Update and UpdateAll).
template <class Rec>
struct tQueries;

template <class Rec>
class tRecord : public tAtomicUnknown<cIDBBinding> {
public:
    // Creates the table (Rec::GetCreateText()) and its index; a table stored earlier is left as it
    // is, whatever its version or columns. False when the table cannot be created (a failed index
    // is only logged).
    static bool CreateTable(cIDBConnection* connection);
    // Loads the row with this id into the record; false, record unchanged, when none has it. Id 0
    // is refused without a statement.
    bool SelectById(uint32 id);
    // mCount becomes the whole table's row count (0 for an empty table: false, no callback); then
    // the rows the predicate selects are loaded into this record one after the other, `callback`
    // running after each until it answers false (an empty callback takes the first row only).
    // True when a row was delivered; the record then holds the last one.
    bool SelectAll(const cDBPredicate& predicate, std::function<bool()> callback);
    // Deletes the row with this id (true also when none has it); 0 is refused without a statement.
    static bool DeleteById(uint32 id);

protected:
    tRecord() = default;
    // A copy is a new object: its reference count starts at 0.
    tRecord(const tRecord&) : tAtomicUnknown<cIDBBinding>() {}
    tRecord& operator=(const tRecord&) { return *this; }
    Rec& Self() { return static_cast<Rec&>(*this); }
};

// A room or a scene: found by name too, renamed by the admin form, rewritten by a bridge read.
template <class Rec>
class tNamedRecord : public tRecord<Rec> {
public:
    // The first row with this name, in any letter case; an empty name, or one longer than the
    // column, is refused without a statement.
    bool SelectByName(const cZKString& name);
    // What a chat command names: an all-digits text is tried as a record id first, then any text
    // as a whole name (so "2nd floor" is a name even while row 2 exists).
    bool SelectByIdOrName(const cZKString& text);
    // Takes mName from the form's "name" (absent: empty). A name longer than 64 bytes is refused:
    // false, record unchanged.
    bool FromConfig(cIConfig* form);
    // insert: adds this record as a new row and sets mId to its id. Else rewrites only the name of
    // the row mId (the admin form's rename; true also when no row has it). False, nothing
    // written, when a text column was given more than it holds.
    bool Save(bool insert);
    // Rewrites every column of the row mId from this record (the row read again from its bridge).
    // False when no row has the id, or a text column was given more than it holds.
    bool UpdateAll();
};

}  // namespace qxhue
