#pragma once
// What entering a draw from chat runs on the database, kept prepared between entries: a viewer
// types "!enter" by the hundred when a draw opens, and each entry waits for its reply.
#include <memory>

#include "qxraffle_draw_model.h"
#include "zkstring.h"

class cQXRaffle_Entering {
public:
    enum eStored : int32 { kStored = 0, kEnteredAlready = 1, kNoViewer = 2, kFailed = 3 };

    cQXRaffle_Entering();
    ~cQXRaffle_Entering();

    // The draw of the id, else of the name (exact); null when neither names one (0 and an empty
    // name or one longer than the column name none). The record is the kept statement's own,
    // valid until the next FindDraw or Close, and holds what entering reads: the id, the
    // switches, the window, the name and the cost (not isbeheretowin, isautoentered, keyword,
    // desc, prizepoolid); a date the row holds as NULL reads as a null binder (no bound of the
    // window), not as the unset value.
    cQXRaffle_Draw* FindDraw(uint32 drawId, const cZKString& name);
    // Stores the viewer's entry into the draw (stamped with the database clock): kNoViewer when
    // the viewer is not in the viewer table, kEnteredAlready when, with `multiEntry` false, the
    // viewer has entered the draw already; kFailed when a statement could not run. The check and
    // the insert are two statements: the caller runs them in one transaction.
    eStored Enter(uint32 drawId, uint32 viewerId, bool multiEntry);
    // Finalises the kept statements (the next use prepares them again).
    void Close();

private:
    struct cKept;
    std::unique_ptr<cKept> mKept;
};
