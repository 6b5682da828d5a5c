/*
 * Builds the JSON answer to a query: the asker's source becomes the target, and action, parameters
 * and contexts are copied over; the result is null when allocation fails.
 */
#include "qxdataquery.h"

#include "zkmemory.h"

cDataQuery* cDataQuery::MakeAnswer(const cZKString& responderId, const cZKString& jsonText) {
    cDataQuery* answer = new ZK_NEW_TOP(kMemEvents, kName) cDataQuery();
    if (answer == nullptr) return nullptr;
    answer->mAnswer = 1;
    answer->mSource = responderId;
    answer->mTarget = mSource;
    answer->mAction = mAction;
    answer->mParameters.Append(mParameters);
    answer->mContext1 = mContext1;
    answer->mContext2 = mContext2;
    answer->mDataType = kDataTypeJson;
    answer->mText = jsonText;
    return answer;
}
