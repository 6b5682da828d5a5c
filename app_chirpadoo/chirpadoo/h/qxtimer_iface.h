#pragma once
// The timer plugin's interface for other plugins (interface id 434), found with
// cIApplication::QueryPluginInterface at each use. Its operation follows those of cIPlugin.
#include "zkiids.h"
#include "zkplugin.h"
#include "zkstring.h"

class cIQXTimer : public cZKPlugin {
public:
    static constexpr uint32 kIID = kIID_cIQXTimer;

    // Writes the id of the stored timer named `name` (the first one, names compare
    // case-sensitively); when there is none and `create` is set, stores a new disabled periodic
    // timer of 300 s under that name and writes its id. False otherwise (`id` unchanged).
    virtual bool GetTimerId(int32& id, const cZKString& name, bool create) = 0;
};
