#pragma once
// The quote plugin ("qxquote"): viewers save memorable lines with a chat command whose script is
// "$(qxquote_add, 1, $quote)" and recall them with "$(qxquote, $quoteid)" (by id, else a random
// enabled quote). The admin routes under "/plugin/qxquote/" list, edit and delete the quotes and
// keep the switch.
#include <json/value.h>

#include "vqhttptransaction.h"
#include "zkplugin.h"

class cQXQuote : public cZKPlugin {
public:
    static constexpr const char* kPluginId = "qxquote";
    // The token's answer when there is no quote to show.
    static constexpr const char* kNothing = "Nothing interesting...anon";
    static constexpr const char* kNotSaved = "qxquote_add: quote not saved.";

    cQXQuote();
    ~cQXQuote() override;

    // Needs the database (false without it): creates the table, loads the settings (off at the
    // first start), adds the routes and the two tokens when their services are there.
    bool Init(uint32 number) override;
    // Removes the tokens and the routes; safe to call twice.
    bool Shutdown() override;
    int32 Update(uint32, float) override { return 0; }
    int32 GetStatus(Json::Value& out) override;
    cZKString GetId() override { return cZKString(kPluginId); }
    cZKString GetType() override { return cZKString("builtin"); }

    // qxquote_add ("enable", "quote", and the caller's "viewerid" and "viewername"): stores the
    // quote and answers "/me <viewer> added  new quote"; kNotSaved for an empty or over-long
    // quote or a failed save; "" while the plugin is off or without parameters.
    cZKString OnTokenAdd(const cZKString& text, cIConfig* params);
    // qxquote ("quoteid"): that quote's text, or a random enabled quote's without an id or for an
    // id no quote has; kNothing for a disabled quote or when none is enabled; "" while the plugin
    // is off or without parameters.
    cZKString OnTokenQuote(const cZKString& text, cIConfig* params);
    uint32 OnHttp(cHttpTransaction* transaction);
    // Adds (id -1, missing, 0 or unknown) or updates a quote from the form's "id", "isenabled"
    // and "quote": {"title", "result"}.
    Json::Value SaveQuote(cIConfig& form);

private:
    void RegisterTokens();
    Json::Value ListQuotes();

    cZKString mUrlDataPlugin, mUrlConfigPlugin, mUrlDataQuote, mUrlConfigQuote, mUrlDataQuotes, mUrlDeleteQuote;
};
