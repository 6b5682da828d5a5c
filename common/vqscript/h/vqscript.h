#pragma once
// Script expansion: turns the variables "$(name)" and "$(name,arguments)" of a text into text
// through the tokens that the application and the plugins register, and the environment form
// (a name between two percent signs) into the value of that environment variable.
//
// Only text that the streamer wrote is a template. Values that come from viewers or outside
// services are stored as token values (or passed in `vars`) and inserted as they stand: one
// expansion never searches a replacement text again.
#include <functional>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "assetkey.h"
#include "zkiconfig.h"
#include "zkmemory.h"
#include "zkobject.h"
#include "zkservice.h"
#include "zkstring.h"

// The help texts the command plugin's token page shows for a token.
struct cTokenHelp {
    cZKString mDesc{"variable"};
    cZKString mAssigns{"---"};
    cZKString mReturns{"---"};
    // An example call such as "$(qx_viewer_meta,$action,$field,$value)"; the page also shows it
    // expanded.
    cZKString mUsage;
};

// One script token: a constant value, or a handler with an optional argument description.
class cToken {
public:
    // Receives the token's registered name and the working variables (null when the token has
    // no params); answers the replacement text.
    typedef std::function<cZKString(const cZKString& name, cIConfig* vars)> tHandler;

    cToken() = default;
    // A constant: "$(name)" becomes `value` (an empty value expands to nothing).
    explicit cToken(const cZKString& value) : mValue(value) {}
    // `params` holds "argc" (the number of parameters), "arg0".."arg<argc-1>" (their names in
    // order) and, under a parameter's name, its default; null for a handler without arguments.
    cToken(const cTokenHelp& help, tAutoRefCount<cIConfig> params, tHandler handler)
        : mHandler(std::move(handler)), mParams(params), mHelp(help) {}
    cToken(const cTokenHelp& help, tHandler handler) : mHandler(std::move(handler)), mHelp(help) {}

    tHandler mHandler;
    // When not empty it is the replacement and the handler is not called.
    cZKString mValue;
    tAutoRefCount<cIConfig> mParams;
    cTokenHelp mHelp;
    // The object that registered the token, compared by identity only (never called): the
    // plugin host stamps what a plugin's Init added, so that its sweep after the plugin's
    // Shutdown removes those tokens and no later replacement of the same name.
    const void* mOwner = nullptr;
};

// Token keys are ordered by id and then by name, so two names with one hash stay two tokens.
struct cTokenKeyLess {
    bool operator()(const cAssetKey& a, const cAssetKey& b) const;
};

class cIVQScript : public cIZKService {
public:
    static constexpr uint32 kIID = kIID_cIVQScript;

    typedef std::map<cAssetKey, cToken, cTokenKeyLess, cNewZKSTLAllocator<std::pair<const cAssetKey, cToken>>>
        tTokenMap;
    typedef std::vector<std::pair<cAssetKey, cToken>, cNewZKSTLAllocator<std::pair<cAssetKey, cToken>>> tTokenList;

    // The token map itself: callers register with
    //   tokens[cAssetKey::FromText(name)] = cToken(help, params, handler);
    // (a later assignment under the same name replaces the token) and remove with erase.
    virtual tTokenMap& GetTokens() = 0;
    // Every token of the map as it stands now, sorted by name in byte order.
    virtual const tTokenList& GetTokenList() = 0;
    // Appends `text` to `out` with each "%NAME%" replaced by the environment variable NAME
    // (nothing when it is not set). Never clears `out`. For the streamer's own text only.
    virtual void ExpandEnvironment(cZKString& out, const cZKString& text) = 0;
    // Appends `text` to `out` with each "$(...)" replaced; `vars` (may be null) holds the
    // caller's variables, such as "$action", that arguments refer to. Never clears `out`.
    virtual void Expand(cZKString& out, const cZKString& text, cIConfig* vars) = 0;
};

class cVQScript : public tAtomicUnknownTwo<cIVQScript, cIZKService> {
public:
    static constexpr uint32 kClassId = 389;
    static constexpr uint32 kServicePriority = 6;
    static constexpr uint32 kServiceTickPriority = 14;

    cVQScript();
    ~cVQScript() override;
    cVQScript(const cVQScript&) = delete;
    cVQScript& operator=(const cVQScript&) = delete;

    // cIZKService. The service is never ticked.
    bool Init() override;
    bool PostInit() override { return true; }
    bool Shutdown() override;
    int32 OnTick(uint32, float&) override { return 0; }
    int32 OnPostTick(uint32, float&) override { return 0; }
    int32 OnIdle(uint32, float&) override { return 0; }
    uint32 GetPriority() override { return kServicePriority; }
    uint32 GetTickPriority() override { return kServiceTickPriority; }
    const char* GetName() override { return "cVQScript"; }
    void SetRegistered(bool value) override { mRegistered = value; }
    bool IsRegistered() override { return mRegistered; }

    // cIVQScript.
    tTokenMap& GetTokens() override { return mTokens; }
    const tTokenList& GetTokenList() override;
    void ExpandEnvironment(cZKString& out, const cZKString& text) override;
    void Expand(cZKString& out, const cZKString& text, cIConfig* vars) override;

    bool IsInitialised() const { return mInitialised; }

private:
    // One "$(...)" form; `inside` is the text between "$(" and ")".
    void ExpandVariable(cZKString& out, std::string_view inside, cIConfig* vars);
    void ExpandChoice(cZKString& out, std::string_view inside);
    void ExpandTimer(cZKString& out);
    void ExpandToken(cZKString& out, std::string_view inside, cIConfig* vars);

    // The working variables of a token with parameters, kept from call to call: emptied and
    // filled again instead of made anew, with the parameters' keys taken once.
    struct cParamStore {
        // The token's params the store was made for (held, so a new params object never
        // shares its address).
        tAutoRefCount<cIConfig> mSource;
        tAutoRefCount<cIConfig> mStore;
        // The keys of arg0..arg<argc-1>; only used when the params name every one.
        std::vector<cAssetKey, cNewZKSTLAllocator<cAssetKey>> mParamKeys;
        bool mNamed = false;
        // A handler that expands its own token again gets a store of its own.
        bool mInUse = false;
    };
    typedef std::map<cAssetKey, cParamStore, cTokenKeyLess, cNewZKSTLAllocator<std::pair<const cAssetKey, cParamStore>>>
        tParamStores;
    // The store for the token under `key` whose params are `params`, marked in use; null when it
    // is in use already or cannot be made.
    cParamStore* TakeParamStore(const cAssetKey& key, cIConfig* params);

    bool mInitialised;
    bool mRegistered;
    tTokenMap mTokens;
    tTokenList mTokenList;
    tParamStores mParamStores;
};
