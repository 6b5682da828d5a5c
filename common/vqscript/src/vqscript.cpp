#include "vqscript.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "config.h"
#include "zkkeys.h"
#include "zklog.h"

namespace {

constexpr size_t kNone = std::string_view::npos;

// True when `text` begins with `prefix`, ASCII case ignored.
bool StartsNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// The first ')' at or after a position, remembered between calls with rising positions, so that
// the scanners read every byte a bounded number of times however the text is built.
class cCloseFinder {
public:
    explicit cCloseFinder(std::string_view text) : mText(text) {}
    size_t From(size_t from) {
        // A cached npos stays right for every later position.
        if (!mValid || (mClose != kNone && mClose < from)) {
            mClose = mText.find(')', from);
            mValid = true;
        }
        return mClose;
    }

private:
    std::string_view mText;
    size_t mClose = kNone;
    bool mValid = false;
};

std::string_view View(const cZKString& s) { return std::string_view(s.GetString(), s.Length()); }

cAssetKey KeyOf(std::string_view name) { return cAssetKey::FromText(name); }

void AppendView(cZKString& out, std::string_view text) { out.AppendBytes(text.data(), text.size()); }

}  // namespace

bool cTokenKeyLess::operator()(const cAssetKey& a, const cAssetKey& b) const {
    if (a.GetId() != b.GetId()) return a.GetId() < b.GetId();
    return std::strcmp(a.GetKeyName(), b.GetKeyName()) < 0;
}

cVQScript::cVQScript() : mInitialised(false), mRegistered(false) {}

cVQScript::~cVQScript() { ZKLog(6, kLogINIT, "cVQScript destroyed"); }

bool cVQScript::Init() {
    ZKLog(6, kLogSCRP, "Initializing VQScript");
    mInitialised = true;
    ZKLog(6, kLogSCRP, "VQScript Initialized");
    return true;
}

bool cVQScript::Shutdown() {
    mInitialised = false;
    mParamStores.clear();
    return true;
}

const cIVQScript::tTokenList& cVQScript::GetTokenList() {
    // Taken afresh on every call: a list kept from the first call would go on showing tokens
    // that their owners have removed and miss those registered later.
    mTokenList.clear();
    mTokenList.reserve(mTokens.size());
    for (const auto& entry : mTokens) mTokenList.emplace_back(entry.first, entry.second);
    std::sort(mTokenList.begin(), mTokenList.end(),
              [](const auto& a, const auto& b) { return std::strcmp(a.first.GetKeyName(), b.first.GetKeyName()) < 0; });
    return mTokenList;
}

// Matches exactly what the pattern \$\(([^\)]+)\) finds, leftmost first, searching on behind
// each match, in linear time: "$(" followed by at least one character up to the first ")".
void cVQScript::Expand(cZKString& out, const cZKString& text, cIConfig* vars) {
    // A private copy: a handler may change or free whatever the caller's text belongs to (a
    // token's value, the caller's own output), and `out` may be `text` itself.
    const cZKString source(text);
    const std::string_view s = View(source);
    cCloseFinder close(s);
    size_t done = 0;    // bytes of s already handled
    size_t search = 0;  // where the next "$(" may start
    while (search < s.size()) {
        const size_t open = s.find("$(", search);
        if (open == kNone) break;
        const size_t end = close.From(open + 2);
        // No ")" behind this "$(" means none behind any later one either.
        if (end == kNone) break;
        if (end == open + 2) {
            // "$()" is not a variable; a later "$(" may still be.
            search = open + 1;
            continue;
        }
        AppendView(out, s.substr(done, open - done));
        ExpandVariable(out, s.substr(open + 2, end - open - 2), vars);
        done = search = end + 1;
    }
    AppendView(out, s.substr(done));
}

void cVQScript::ExpandVariable(cZKString& out, std::string_view inside, cIConfig* vars) {
    if (inside.size() >= 2 && inside[0] == '?' && inside[1] == ':') {
        ExpandChoice(out, inside);
    } else if (StartsNoCase(inside, "timer") && !StartsNoCase(inside, "timer_")) {
        ExpandTimer(out);
    } else {
        ExpandToken(out, inside, vars);
    }
}

// "$(?:,first,second...)": the text between the first two commas when the token "abselection"
// is "a", otherwise everything from the second comma on; double quotes dropped.
void cVQScript::ExpandChoice(cZKString& out, std::string_view inside) {
    const auto it = mTokens.find(KeyOf("abselection"));
    if (it == mTokens.end()) return;
    const size_t first = inside.find(',');
    // Without a comma there is no alternative to choose.
    if (first == kNone) return;
    const size_t second = inside.find(',', first + 1);
    std::string_view chosen;
    if (it->second.mValue == "a")
        chosen = inside.substr(first + 1, second == kNone ? kNone : second - first - 1);
    else if (second != kNone)
        chosen = inside.substr(second);
    for (char c : chosen)
        if (c != '"') out.AppendChar(c);
}

// "$(timer...)": the token "timer" holds milliseconds, shown as " 1 day + 01:01:01", " 2 days"
// or "01:02:04" (whole seconds, a half second or more rounding up); 0 shows nothing.
void cVQScript::ExpandTimer(cZKString& out) {
    const auto it = mTokens.find(KeyOf("timer"));
    if (it == mTokens.end()) return;
    const uint32 ms = it->second.mValue.ToUint32(10);
    uint32 seconds = ms / 1000;
    const uint32 rest = ms % 1000;
    if (rest != 0) seconds += static_cast<uint32>(std::lround(static_cast<float>(rest) / 1000.0f));
    const int days = static_cast<int>(seconds / 86400);
    const int hours = static_cast<int>(seconds / 3600 % 24);
    const int minutes = static_cast<int>(seconds / 60 % 60);
    const int secs = static_cast<int>(seconds % 60);
    if (days > 0) {
        out.AppendFormat("%2d day", days);
        if (days > 1) out.AppendChar('s');
    }
    if (hours != 0 || minutes != 0 || secs != 0) {
        if (days > 0) out.Append(" + ");
        out.AppendFormat("%02d:%02d:%02d", hours, minutes, secs);
    }
}

void cVQScript::ExpandToken(cZKString& out, std::string_view inside, cIConfig* vars) {
    const size_t comma = inside.find(',');
    const std::string_view name = inside.substr(0, comma);
    std::string_view args = comma == kNone ? std::string_view() : inside.substr(comma + 1);

    const auto it = mTokens.find(KeyOf(name));
    // An unknown variable disappears.
    if (it == mTokens.end()) return;
    if (it->second.mValue.Length() > 0) {
        out.AppendString(it->second.mValue);
        return;
    }
    if (!it->second.mHandler) return;

    // The handler may add, replace or erase tokens, its own included: it runs from a copy.
    const cToken token(it->second);
    const cZKString registeredName(it->first.GetKeyName());

    tAutoRefCount<cIConfig> work;
    cParamStore* kept = nullptr;
    if (token.mParams) {
        kept = TakeParamStore(it->first, token.mParams.Get());
        if (kept != nullptr) {
            work = kept->mStore;
            work->Clear();
        } else {
            work = cConfig::Create();
        }
        if (!work) {
            ZKLog(3, kLogSCRP, "cVQScript::Expand() no memory for the arguments of %s", registeredName.GetString());
            return;
        }
        // The token's own entries first: where vars has the same key, the token's entry stays.
        work->Append(token.mParams.Get());
        if (vars) work->Append(vars);
        const uint32 count = work->GetUint32(kKey_argc, 0);
        for (uint32 i = 0; i < count && !args.empty(); ++i) {
            const size_t next = args.find(',');
            cZKString value(args.data(), next == kNone ? args.size() : next);
            value.Trim(' ');
            // "$action" and the like name a variable of the caller; its value is inserted as it
            // stands, never expanded.
            if (vars && value.Find('$') >= 0) value = vars->GetString(KeyOf(View(value)));
            const cAssetKey param = kept != nullptr && kept->mNamed && i < kept->mParamKeys.size()
                                        ? kept->mParamKeys[i]
                                        : KeyOf(View(work->GetString(cAssetKey("arg%u", i))));
            if (next != kNone) {
                work->SetString(param, value);
                args.remove_prefix(next + 1);
            } else {
                // The last argument fills one parameter; those behind it keep their defaults.
                if (value.Length() > 0) work->SetString(param, value);
                args = std::string_view();
            }
        }
    }
    out.AppendString(token.mHandler(registeredName, work.Get()));
    // Map nodes stay where they are whatever the handler registered meanwhile.
    if (kept != nullptr) kept->mInUse = false;
}

cVQScript::cParamStore* cVQScript::TakeParamStore(const cAssetKey& key, cIConfig* params) {
    cParamStore& ps = mParamStores[key];
    if (ps.mInUse) return nullptr;
    if (ps.mSource.Get() != params || !ps.mStore) {
        tAutoRefCount<cIConfig> store(cConfig::Create());
        if (!store) return nullptr;
        ps.mStore = store;
        ps.mSource = params;
        ps.mParamKeys.clear();
        // The parameters' keys come from the token alone when it names them all; otherwise
        // each call looks them up in its variables as before.
        const uint32 count = params->GetUint32(KeyOf("argc"), 0);
        ps.mNamed = count > 0;
        for (uint32 i = 0; i < count && ps.mNamed; ++i) {
            const cZKString& name = params->GetString(cAssetKey("arg%u", i));
            if (name.Length() == 0) ps.mNamed = false;
            else ps.mParamKeys.push_back(KeyOf(View(name)));
        }
    }
    ps.mInUse = true;
    return &ps;
}

// Matches exactly what the pattern \%([^\)]+)\% finds, greedy included: from a "%" to the last
// "%" before the next ")" (at least one character between), leftmost first, in linear time.
void cVQScript::ExpandEnvironment(cZKString& out, const cZKString& text) {
    cZKString copy;
    const cZKString* source = &text;
    if (&out == &text) {
        copy = text;
        source = &copy;
    }
    const std::string_view s = View(*source);
    cCloseFinder close(s);
    size_t done = 0;
    size_t search = 0;
    while (search < s.size()) {
        const size_t open = s.find('%', search);
        if (open == kNone) break;
        const size_t limit = close.From(open + 1);
        const size_t end = limit == kNone ? s.size() : limit;
        const size_t last = end > open + 2 ? s.rfind('%', end - 1) : kNone;
        if (last == kNone || last < open + 2) {
            // No "%" from here to the ")" can start a match either: go on behind it.
            if (limit == kNone) break;
            search = limit + 1;
            continue;
        }
        AppendView(out, s.substr(done, open - done));
        const std::string_view name = s.substr(open + 1, last - open - 1);
        // A name holding "=" or NUL is no variable name: getenv would answer with the tail of
        // another variable's value.
        if (name.find_first_of(std::string_view("=\0", 2)) == kNone) {
            const cZKString terminated(name.data(), name.size());
            const char* value = std::getenv(terminated.GetString());
            if (value != nullptr) out.Append(value);
        }
        done = search = last + 1;
    }
    AppendView(out, s.substr(done));
}
