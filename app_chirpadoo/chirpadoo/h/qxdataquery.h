#pragma once
// The data-query event: one plugin asks another, named by its plugin id, to look something up or
// to do something, and the asked plugin answers with a second query travelling the other way.
//
//   asking:    source = own id, target = the asked plugin's id, answer flag 0, action, parameters,
//              text (the request body), context numbers of the asker's own choosing; PostEvent.
//   answering: a responder subscribes to kEID_DataQuery (priority kQXPriorityOthers) with a filter
//              that admits only queries whose target is its own id, acts only on requests
//              (IsAnswer false) and posts MakeAnswer(...) with its result as the text.
//   reading:   the asker's own filter (target = its id) lets the answer through; IsAnswer tells
//              answers from requests, the action the question, the context numbers its owner.
#include "config.h"
#include "zkevent.h"
#include "zkstring.h"

enum : uint32 { kEID_DataQuery = 421 };

class cDataQuery : public cZKEvent {
public:
    static constexpr uint32 kIID = kEID_DataQuery;
    static constexpr const char* kName = "cDataQuery";
    // Data kinds of the text (the packet header's numbering): what a new query carries, and a
    // JSON document.
    static constexpr uint32 kDataTypeDefault = 8;
    static constexpr uint32 kDataTypeJson = 14;

    cDataQuery() : cZKEvent(kIID) {}
    const char* GetName() override { return kName; }

    bool IsAnswer() const { return mAnswer != 0; }
    // A new answer to this request (count 0, allocated like every event): flag 1, source =
    // responderId, target = this query's source, the same action, a copy of the parameters and
    // both context numbers, the text marked as JSON. Null when no memory is left.
    cDataQuery* MakeAnswer(const cZKString& responderId, const cZKString& jsonText);

    cZKString mSource;
    cZKString mTarget;
    uint32 mAnswer = 0;
    cZKString mAction;
    cConfig mParameters;
    uint32 mDataType = kDataTypeDefault;
    cZKString mText;
    uint32 mContext1 = 0;
    uint32 mContext2 = 0;
};
