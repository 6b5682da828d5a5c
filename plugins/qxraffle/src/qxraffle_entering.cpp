/*
 * Runs the four statements behind entering a draw and keeps them between calls in a struct the
 * header only declares. FindDraw comes first and yields the draw; Enter then asks whether the
 * viewer may enter it and inserts the entry if so. All four statements are released together by
 * Close.
 */
#include "qxraffle_entering.h"

#include "qxdatabase.h"
#include "qxraffle_draw_queries.h"
#include "qxraffle_entry_queries.h"
#include "qxraffle_form.h"

struct cQXRaffle_Entering::cKept {
    qxdb::cKeptQuery<cDBQueryEnteringById_RaffleDraw> mDrawById{"cDBQueryEnteringById_RaffleDraw"};
    qxdb::cKeptQuery<cDBQueryEnteringByName_RaffleDraw> mDrawByName{"cDBQueryEnteringByName_RaffleDraw"};
    qxdb::cKeptQuery<cDBQueryMayEnter_RaffleEntry> mMayEnter{"cDBQueryMayEnter_RaffleEntry"};
    qxdb::cKeptQuery<cDBQueryInsert_RaffleEntry> mEntry{"cDBQueryInsert_RaffleEntry"};
};

cQXRaffle_Entering::cQXRaffle_Entering() : mKept(std::make_unique<cKept>()) {}

// Defaulted here and not in the header, because unique_ptr can delete cKept only where the struct
// is complete.
cQXRaffle_Entering::~cQXRaffle_Entering() = default;

cQXRaffle_Draw* cQXRaffle_Entering::FindDraw(uint32 drawId, const cZKString& name) {
    cQXRaffle_Draw* found = nullptr;
    // Entering reads the dates only for the window, where a null binder is no bound: they are
    // not made the unset value here (formatting two texts on every entry).
    const auto take = [&found](cDBQuerySelectBy_RaffleDraw& q) { found = &q.mRsp; };
    // An id that finds nothing falls through to the name: with id 12 and name "12", a draw called
    // "12" is still found when no row has id 12.
    if (drawId != 0 && mKept->mDrawById.Run([drawId](auto& q) { q.mRec.mDrawId.Set(drawId); }, take)) return found;
    // A name longer than the column is held as the empty text.
    if (mKept->mDrawByName.Run(
            [&name](auto& q) {
                q.mRec.mName.Set(name);
                // A false answer means there is nothing to look up, so an empty name finds no
                // draw.
                return q.mRec.mName.Get().Length() > 0;
            },
            take))
        return found;
    return nullptr;
}

cQXRaffle_Entering::eStored cQXRaffle_Entering::Enter(uint32 drawId, uint32 viewerId, bool multiEntry) {
    bool viewer = false, may = false;
    if (!mKept->mMayEnter.Run(
            [=](cDBQueryMayEnter_RaffleEntry& q) {
                q.mRec.mDrawId.Set(drawId);
                q.mRec.mViewerId.Set(viewerId);
                q.mMultiEntry.Set(multiEntry);
            },
            [&](cDBQueryMayEnter_RaffleEntry& q) {
                viewer = q.mViewer.Get() != 0;
                may = q.mMay.Get() != 0;
            }))
        return kFailed;
    // The viewer is tested first, so an unknown one gets kNoViewer whatever the second flag says.
    if (!viewer) return kNoViewer;
    if (!may) return kEnteredAlready;
    const bool stored = mKept->mEntry.Run(
        [=](cDBQueryInsert_RaffleEntry& q) {
            q.mRec.mDrawId.Set(drawId);
            q.mRec.mViewerId.Set(viewerId);
        },
        [](cDBQueryInsert_RaffleEntry&) {});
    return stored ? kStored : kFailed;
}

void cQXRaffle_Entering::Close() {
    mKept->mDrawById.Close();
    mKept->mDrawByName.Close();
    mKept->mMayEnter.Close();
    mKept->mEntry.Close();
}
