#pragma once
// What the plugins' admin routes share: JSON answers, the {"title","result"} answer of a change,
// the request's id, its JSON body as a form and the grid page answer.
#include <json/value.h>

#include <functional>
#include <initializer_list>
#include <string>

#include "dbpredicate.h"
#include "tcallback.h"
#include "vqhttpd.h"
#include "vqhttptransaction.h"
#include "zkiconfig.h"
#include "zkloglimit.h"

namespace qxweb {

// The icon a connection page shows for whether the plugin holds its sign-in token.
inline const char* SignInIcon(bool signedIn) {
    return signedIn ? "/images/icons/valid-64.png" : "/images/icons/invalid-64.png";
}

// Answers with the value as JSON; the handler's "answered" (1). A "Failed" answer to a refused
// body (status 400) gets the refusal's "message" when it has none; a NotStoredResult is sent
// with the status 503.
uint32 Answer(cHttpTransaction* transaction, const Json::Value& value);
// {"title": title, "result": "Successful" or "Failed"}.
Json::Value Result(const char* title, bool ok);
// "http://localhost:<HTTPPort><path>": the program's own address as the streamer's browser
// reaches it (sign-in redirects, the pages' links).
cZKString LocalAddress(const char* path);
// A route filter that takes one method (the server answers 405 to the others).
std::function<bool(cHttpTransaction*)> Only(int32 method);
// A decimal number of 32 bits, else 0 (signs, junk, overflow).
uint32 DecimalOrZero(const cZKString& text);
// The query's "id" as DecimalOrZero reads it.
uint32 QueryId(cHttpTransaction* transaction);
// The id of a delete request: the query's, or failing that the JSON body's "id"; 0 without one.
uint32 RequestId(cHttpTransaction* transaction);
// How deep a posted body may nest its lists and objects.
constexpr int kMaxBodyDepth = 64;
// The JSON body when it is an object (posted as JSON, not as a form, and nested at most
// kMaxBodyDepth deep); false (with a log line naming `where`, the answer's status set to 400 and
// the transaction's mBodyRefusal saying why) otherwise.
bool ReadJsonObject(cHttpTransaction* transaction, const char* where, Json::Value& out);
// A secret setting as a data route shows it: `key` is "" and "<key>_set" tells whether one is
// stored; the secret itself never leaves the plugin.
void ShowSecret(Json::Value& answer, cIConfig& config, const char* key);
// Copies the text members `keys` that `body` holds into `config`; an empty value of a secret
// (ZKIsSecretKeyName) keeps the stored one. True when a stored value changed.
bool CopyPostedTexts(const Json::Value& body, cIConfig& config, std::initializer_list<const char*> keys);
// The JSON body as a form, its texts exactly as posted (never form-decoded); null (with a log
// line naming `where`) when it is not a JSON object: a list or a bare value is no form to act on.
tAutoRefCount<cIConfig> ReadObjectBody(cHttpTransaction* transaction, const char* where);
// The same reader under its older name.
tAutoRefCount<cIConfig> ReadBody(cHttpTransaction* transaction, const char* where);

// The refusal of a change: 400 {"title": title, "result": "Failed", "message": message}; Refusal
// sets the status and gives the answer, Refuse also sends it.
Json::Value Refusal(cHttpTransaction* transaction, const char* title, const std::string& message);
uint32 Refuse(cHttpTransaction* transaction, const char* title, const std::string& message);
// The answer to a change the store could not take (a full disk): 503 {"title", "result": "Failed",
// "message": "The change could not be stored (is the disk full?); nothing was saved"}.
uint32 NotStored(cHttpTransaction* transaction, const char* title);
// That answer as a value, for a part of a route that gives its answer back: Answer sends it with
// the status 503.
Json::Value NotStoredResult(const char* title);

// The rule of one field a settings route takes, declared beside the field: texts have a longest
// length in bytes and are UTF-8 without a NUL, whole numbers a range (a decimal text is taken for
// a number), flags are JSON true or false and nothing else.
struct cFieldRule {
    enum eKind : uint8 { kText, kFlag, kInteger };
    const char* mName;
    eKind mKind;
    int64 mMin;
    int64 mMax;  // a text's longest length
};
constexpr cFieldRule TextField(const char* name, int64 maxLength) { return {name, cFieldRule::kText, 0, maxLength}; }
constexpr cFieldRule FlagField(const char* name) { return {name, cFieldRule::kFlag, 0, 1}; }
constexpr cFieldRule IntField(const char* name, int64 lo, int64 hi) { return {name, cFieldRule::kInteger, lo, hi}; }
// The longest text a settings field takes unless its own rule says less.
constexpr int64 kMaxSettingText = 4096;
constexpr int64 kMaxPort = 65535;
// False with `message` naming the first member of `body` that breaks its rule ("port must be
// between 1 and 65535"); members without a rule are not looked at.
bool CheckFields(const Json::Value& body, std::initializer_list<cFieldRule> rules, std::string& message);
// The members of a posted object that have a rule, each checked; false (with `message` naming the
// first that breaks its rule, logged under `title`) when one does. Only the members at the top are
// taken: one nested in another would land in a form under its own name, unchecked.
bool ReadPosted(const Json::Value& body, const char* title, std::initializer_list<cFieldRule> rules, Json::Value& posted,
                std::string& message);
// A member that CheckFields took as a whole number (a decimal text too), as that number; 0 for
// anything else.
int64 PostedNumber(const Json::Value& v);
// Whether a row of the commands' table has the id (which other plugins' columns refer to),
// whether or not the commands plugin runs.
bool CommandExists(uint32 id);
// `form` as `current` holds it (when given) with the members of `body` over it.
void FillForm(cIConfig& form, cIConfig* current, const Json::Value& body);
// A settings post read and checked: a JSON object whose members keep `rules`, as a form that
// starts from `current` (when given), so that what the post does not name keeps its value. Null
// when refused: `refusal` is then the answer to send (Refusal, naming the field), and nothing is
// to be stored.
tAutoRefCount<cIConfig> ReadSettings(cHttpTransaction* transaction, const char* title,
                                     std::initializer_list<cFieldRule> rules, cIConfig* current,
                                     Json::Value& refusal);
// One switch of a post: its key, and where to note how the stored value changed (may be null).
struct cPostedSwitch {
    const char* mKey;
    uint8* mChange;
};
// Sets the switches `posted` holds (already checked as JSON true or false; a switch it leaves out
// keeps its value) and saves `config`; a refused save puts every value back (SaveChange). False
// when the save failed.
bool SavePostedSwitches(cIConfig& config, const Json::Value& posted, std::initializer_list<cPostedSwitch> switches);
// A switch route (a plugin's "on", a part of it): the post's members `keys` are switches (JSON
// true or false, as FlagField takes them); each one posted is set in `config`, which is then
// saved, and `after` (when given) runs once the save succeeded. Answers {"title", "result"}: the
// refusal naming the member (nothing set), NotStored when the save failed (the switches as they
// were), else "Successful".
uint32 PostSwitches(cHttpTransaction* transaction, const char* title, cIConfig* config,
                    std::initializer_list<const char*> keys, const std::function<void()>& after = {});
// "&", "<" and ">" as "&amp;", "&lt;" and "&gt;"; with `quotes` also '"' and "'" as "&quot;" and
// "&apos;". For texts the browser pages decode once and show as text.
std::string EscapeText(const char* text, bool quotes);
// {"id": id, "cell": [...]} with the cells `cells` appends.
Json::Value GridRow(uint32 id, const std::function<void(Json::Value&)>& cells);
// A grid page: the predicate read from the request (only `columns` may be sorted or filtered
// by), the rows from `select`, which appends them and answers the record count the pages are
// counted from. A refused request (bad sort column, bad filter) answers 400.
uint32 Grid(cHttpTransaction* transaction, std::initializer_list<const char*> columns,
            const std::function<uint32(cDBPredicate&, Json::Value&)>& select);

// One admin route of a plugin: its path, the one method it takes and its handler (named `mName`
// in the server's list).
template <class T>
struct cRoute {
    const cZKString* mPath;
    int32 mMethod;
    uint32 (T::*mHandler)(cHttpTransaction*);
    const char* mName;
};

// Adds the routes to the web server in order, each taking only its method (the server answers
// 405 to the others); the owner's RemoveUrlHandlers takes them away again.
template <class T>
void AddRoutes(cIVQHttpd* httpd, T* owner, std::initializer_list<cRoute<T>> routes) {
    for (const cRoute<T>& r : routes)
        httpd->AddUrlHandler(*r.mPath, NewCallback<T, cHttpTransaction>(owner, r.mHandler, Only(r.mMethod), r.mName));
}
// Bounds of a dashboard widget's geometry as a browser reports it (pixels).
constexpr int64 kMaxWidgetOffset = 100000;
constexpr int64 kMaxWidgetExtent = 100000;
// The member as an integer kept within [lo, hi]; false when it is missing or not a number.
bool ReadClamped(const Json::Value& object, const char* name, int64 lo, int64 hi, int32& out);
// A widget's place ("top" and "left", within ±kMaxWidgetOffset) or size ("width" and "height",
// within 0..kMaxWidgetExtent) as a dashboard feed reports it, each read by ReadClamped. False,
// nothing read, when `body` is no object or a member is missing or no number; a line then says
// so for `feed`, at most one a `dropped` period.
bool ReadWidgetGeometry(const Json::Value& body, bool position, int32& first, int32& second, const char* feed,
                        cZKLogLimit& dropped);
// A stored place (`position`) or size value as it goes to a dashboard, within the same bounds:
// read signed (4294967291, stored unsigned before the bounds held, is -5).
int32 StoredWidgetGeometry(cIConfig* settings, const cIAssetKey& key, bool position);
// A grid page's rows written as JSON text while they are read, for grids of many rows: no JSON
// value is made per row or cell. The text is the one Grid answers for the same rows.
class cGridRows {
public:
    cGridRows() : mText("[") {}
    // Starts the next row, the row of that id; its cells follow in order.
    void Row(uint32 id);
    void Cell(uint64 number);
    // Null is the empty text.
    void Cell(const char* text);
    // "[...]": the rows so far.
    const std::string& Text();

private:
    void EndRow();

    std::string mText;
    uint32 mId = 0;
    bool mInRow = false;
    bool mFirstCell = true;
};
// Grid with the rows written by `select` into cGridRows.
uint32 GridText(cHttpTransaction* transaction, std::initializer_list<const char*> columns,
                const std::function<uint32(cDBPredicate&, cGridRows&)>& select);

}  // namespace qxweb
