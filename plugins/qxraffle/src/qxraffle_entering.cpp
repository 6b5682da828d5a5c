#include "qxraffle_entering.h"

#include "qxdatabase.h"
#include "qxraffle_draw_queries.h"
#include "qxraffle_entry_queries.h"
#include "qxraffle_form.h"

struct cQXRaffle_Entering::cKept {
    qxdb::cKeptQuery<cDBQuerySelectById_RaffleDraw> mDrawById{"cDBQuerySelectById_RaffleDraw"};
    qxdb::cKeptQuery<cDBQuerySelectByName_RaffleDraw> mDrawByName{"cDBQuerySelectByName_RaffleDraw"};
    qxdb::cKeptQuery<cDBQueryEnter_RaffleEntry> mEntry{"cDBQueryEnter_RaffleEntry"};
};

cQXRaffle_Entering::cQXRaffle_Entering() : mKept(std::make_unique<cKept>()) {}

cQXRaffle_Entering::~cQXRaffle_Entering() = default;

cQXRaffle_Draw* cQXRaffle_Entering::FindDraw(uint32 drawId, const cZKString& name) {
    cQXRaffle_Draw* found = nullptr;
    const auto take = [&found](cDBQuerySelectBy_RaffleDraw& q) {
        qxraffle::UnsetIfNull(q.mRsp.mStartTs);
        qxraffle::UnsetIfNull(q.mRsp.mStopTs);
        found = &q.mRsp;
    };
    if (drawId != 0 && mKept->mDrawById.Run([drawId](auto& q) { q.mRec.mDrawId.Set(drawId); }, take)) return found;
    // A name longer than the column is held as the empty text.
    if (mKept->mDrawByName.Run(
            [&name](auto& q) {
                q.mRec.mName.Set(name);
                return q.mRec.mName.Get().Length() > 0;
            },
            take))
        return found;
    return nullptr;
}

cQXRaffle_Entering::eStored cQXRaffle_Entering::Enter(uint32 drawId, uint32 viewerId, bool multiEntry) {
    int32 stored = 0;
    const bool ran = mKept->mEntry.Run(
        [=](cDBQueryEnter_RaffleEntry& q) {
            q.mRec.mDrawId.Set(drawId);
            q.mRec.mViewerId.Set(viewerId);
            q.mMultiEntry.Set(multiEntry);
        },
        [&stored](cDBQueryEnter_RaffleEntry& q) { stored = q.GetChangeCount(); });
    if (!ran) return kFailed;
    return stored > 0 ? kStored : kNotStored;
}

void cQXRaffle_Entering::Close() {
    mKept->mDrawById.Close();
    mKept->mDrawByName.Close();
    mKept->mEntry.Close();
}
