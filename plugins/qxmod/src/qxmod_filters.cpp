// The link pattern, the emote and word lists, and the message filters of the moderation plugin.
#include <cstring>
#include <exception>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <json/json.h>

#include "qxmod.h"
#include "qxmod_keys.h"
#include "qxpluginweb.h"
#include "vqscript.h"
#include "zkframework.h"
#include "zklog.h"
#include "zkprocess.h"

namespace qxmod {

// The top-level names a link without a scheme ends in, in the order they are tried.
const char* const kTopLevelNames[] = {
    "ac", "ad", "aero", "ae", "af", "ag", "ai", "al", "am", "an", "ao", "aq", "arpa", "ar", "asia", "as", "at", "au",
    "aw", "ax", "az", "ba", "bb", "bd", "be", "bf", "bg", "bh", "biz", "bi", "bj", "bm", "bn", "bo", "br", "bs", "bt",
    "bv", "bw", "by", "bz", "cat", "ca", "cc", "cd", "cf", "cg", "ch", "ci", "ck", "cl", "cm", "cn", "coop", "com",
    "co", "cr", "cu", "cv", "cx", "cy", "cz", "de", "dj", "dk", "dm", "do", "dz", "ec", "edu", "ee", "eg", "er", "es",
    "et", "eu", "fi", "fj", "fk", "fm", "fo", "fr", "ga", "gb", "gd", "ge", "gf", "gg", "gh", "gi", "gl", "gm", "gn",
    "gov", "gp", "gq", "gr", "gs", "gt", "gu", "gw", "gy", "hk", "hm", "hn", "hr", "ht", "hu", "id", "ie", "il", "im",
    "info", "int", "in", "io", "iq", "ir", "is", "it", "je", "jm", "jobs", "jo", "jp", "ke", "kg", "kh", "ki", "km",
    "kn", "kp", "kr", "kw", "ky", "kz", "la", "lb", "lc", "li", "lk", "lr", "ls", "lt", "lu", "lv", "ly", "ma", "mc",
    "md", "me", "mg", "mh", "mil", "mk", "ml", "mm", "mn", "mobi", "mo", "mp", "mq", "mr", "ms", "mt", "museum", "mu",
    "mv", "mw", "mx", "my", "mz", "name", "na", "nc", "net", "ne", "nf", "ng", "ni", "nl", "no", "np", "nr", "nu",
    "nz", "om", "org", "pa", "pe", "pf", "pg", "ph", "pk", "pl", "pm", "pn", "pro", "pr", "ps", "pt", "pw", "py",
    "qa", "re", "ro", "rs", "ru", "rw", "sa", "sb", "sc", "sd", "se", "sg", "sh", "si", "sj", "sk", "sl", "sm", "sn",
    "so", "sr", "st", "su", "sv", "sy", "sz", "tc", "td", "tel", "tf", "tg", "th", "tj", "tk", "tl", "tm", "tn", "to",
    "tp", "travel", "tr", "tt", "tv", "tw", "tz", "ua", "ug", "uk", "um", "us", "uy", "uz", "va", "vc", "ve", "vg",
    "vi", "vn", "vu", "wf", "ws", "xn--0zwm56d", "xn--11b5bs3a9aj6g", "xn--80akhbyknj4f", "xn--9t4b11yi5a",
    "xn--deba0ad", "xn--g6w251d", "xn--hgbk6aj7f53bba", "xn--hlcj6aya9esc7a", "xn--jxalpdlp", "xn--kgbechtv",
    "xn--zckzah", "ye", "yt", "yu", "za", "zm", "zw",
};

std::string BuildLinkPatternText() {
    const std::string scheme = R"([a-z\d.-]+://)";
    const std::string ipv4 =
        R"((?:(?:[0-9]|[1-9]\d|1\d{2}|2[0-4]\d|25[0-5])\.){3}(?:[0-9]|[1-9]\d|1\d{2}|2[0-4]\d|25[0-5]))";
    const std::string labels = R"((?:(?:[^\s!@#$%^&*()_=+[\]{}\\|;:'",.<>/?]+)\.)+)";
    std::string tld = "(?:";
    for (const char* name : kTopLevelNames) {
        if (tld.size() > 3) tld += '|';
        tld += name;
    }
    tld += ')';
    const std::string path = R"((?:[;/][^#?<>\s]*)?)";
    const std::string query = R"((?:\?[^#<>\s]*)?(?:#[^<>\s]*)?)";
    const std::string host = "(?:" + labels + tld + "|" + ipv4 + ")";
    const std::string withScheme = R"(\b)" + scheme + R"([^<>\s]+)";
    const std::string withoutScheme = R"(\b)" + host + path + query + R"((?!\w))";
    return "(?:" + withScheme + "|" + withoutScheme + ")";
}

}  // namespace qxmod

namespace {

bool IsWordByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool IsSpaceByte(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Calls fn(start, length) for each word: a maximal run of ASCII letters, digits and '_'; stops
// when fn answers false.
template <class Fn>
void ForEachWord(const cZKString& text, Fn fn) {
    const char* s = text.GetString();
    const size_t n = text.Length();
    size_t i = 0;
    while (i < n) {
        while (i < n && !IsWordByte(static_cast<unsigned char>(s[i]))) ++i;
        const size_t start = i;
        while (i < n && IsWordByte(static_cast<unsigned char>(s[i]))) ++i;
        if (i > start && !fn(s + start, i - start)) return;
    }
}

}  // namespace

namespace qxmod {

namespace {

bool IsDigitByte(unsigned char c) { return c >= '0' && c <= '9'; }
// A byte of a host label: anything but white space and the separators the pattern names.
bool IsLabelByte(unsigned char c) {
    return c == 0 || (!IsSpaceByte(c) && std::strchr("!@#$%^&*()_=+[]{}\\|;:'\",.<>/?", c) == nullptr);
}
// A byte of a scheme: lower-case letters, digits, '.' and '-'.
bool IsSchemeByte(unsigned char c) { return (c >= 'a' && c <= 'z') || IsDigitByte(c) || c == '.' || c == '-'; }
bool IsUrlByte(unsigned char c) { return !IsSpaceByte(c) && c != '<' && c != '>'; }

// Finds the first link in one left-to-right pass. The result is the pattern's own first match:
// the scan tries the same start positions, alternatives and lengths in the pattern's order, but
// remembers what failed for a run of bytes (every start inside a run of label or scheme bytes
// shares the rest of the attempt), so no byte is looked at more than a fixed number of times.
class cLinkScanner {
public:
    explicit cLinkScanner(std::string_view text) : mText(text), mN(text.size()), mChainFailed(text.size() + 1, false) {}

    bool Find(size_t& begin, size_t& end) {
        size_t schemeRunEnd = 0;   // end of the scheme-byte run holding the start, once known
        bool schemeRunFailed = false;
        size_t labelRunEnd = 0;    // the same for label bytes
        bool labelRunFailed = false;
        for (size_t s = 0; s < mN; ++s) {
            const bool before = s > 0 && IsWordByte(At(s - 1));
            if (before == IsWordByte(At(s))) continue;  // no word boundary here
            if (IsSchemeByte(At(s))) {
                if (s >= schemeRunEnd) {
                    schemeRunEnd = s;
                    while (schemeRunEnd < mN && IsSchemeByte(At(schemeRunEnd))) ++schemeRunEnd;
                    schemeRunFailed = !SchemeRest(schemeRunEnd, end);
                    if (!schemeRunFailed) return Found(s, begin);
                }
            }
            if (IsLabelByte(At(s))) {
                if (s >= labelRunEnd) {
                    labelRunEnd = s;
                    while (labelRunEnd < mN && IsLabelByte(At(labelRunEnd))) ++labelRunEnd;
                    labelRunFailed = !(labelRunEnd < mN && At(labelRunEnd) == '.' && Labels(labelRunEnd + 1, end));
                    if (!labelRunFailed) return Found(s, begin);
                }
            }
            if (IsDigitByte(At(s)) && Address(s, end)) return Found(s, begin);
        }
        return false;
    }

private:
    unsigned char At(size_t i) const { return static_cast<unsigned char>(mText[i]); }
    static bool Found(size_t s, size_t& begin) {
        begin = s;
        return true;
    }

    // After the scheme's bytes: "://" and at least one byte up to '<', '>' or white space.
    bool SchemeRest(size_t r, size_t& end) const {
        if (r + 3 >= mN || mText.compare(r, 3, "://") != 0 || !IsUrlByte(At(r + 3))) return false;
        end = r + 3;
        while (end < mN && IsUrlByte(At(end))) ++end;
        return true;
    }

    // The optional path, query and fragment after a host ending at q, then no word byte: the
    // greedy parts always stop before a byte that is not a word byte, so only an empty tail can
    // fail.
    bool Tail(size_t q, size_t& end) const {
        if (q < mN && (At(q) == ';' || At(q) == '/')) {
            ++q;
            while (q < mN && IsUrlByte(At(q)) && At(q) != '#' && At(q) != '?') ++q;
        }
        if (q < mN && At(q) == '?') {
            ++q;
            while (q < mN && IsUrlByte(At(q)) && At(q) != '#') ++q;
        }
        if (q < mN && At(q) == '#') {
            ++q;
            while (q < mN && IsUrlByte(At(q))) ++q;
        }
        if (q < mN && IsWordByte(At(q))) return false;
        end = q;
        return true;
    }

    // A top-level name at p (in the list's order) and its tail.
    bool TopLevel(size_t p, size_t& end) const {
        if (p >= mN) return false;
        for (const std::string_view name : NamesStartingWith(At(p))) {
            if (mText.compare(p, name.size(), name) == 0 && Tail(p + name.size(), end)) return true;
        }
        return false;
    }
    // The top-level names by first byte, each list in the names' order.
    static const std::vector<std::string_view>& NamesStartingWith(unsigned char c) {
        static const std::vector<std::vector<std::string_view>> byFirst = [] {
            std::vector<std::vector<std::string_view>> out(256);
            for (const char* name : kTopLevelNames) out[static_cast<unsigned char>(name[0])].emplace_back(name);
            return out;
        }();
        return byFirst[c];
    }

    // More labels, then a top-level name, from p (just after a label's dot): as many labels as
    // there are first, then one fewer, down to none. A position whose attempt failed fails again.
    bool Labels(size_t p, size_t& end) {
        std::vector<size_t> chain;
        size_t q = p;
        while (!mChainFailed[q]) {
            chain.push_back(q);
            size_t r = q;
            while (r < mN && IsLabelByte(At(r))) ++r;
            if (r == q || r >= mN || At(r) != '.') break;
            q = r + 1;
        }
        for (size_t i = chain.size(); i-- > 0;) {
            if (TopLevel(chain[i], end)) return true;
            mChainFailed[chain[i]] = true;
        }
        return false;
    }

    // A dotted address of four numbers 0-255 (no leading zero) at s, and its tail; the last
    // number is tried one, two, then three digits long.
    bool Address(size_t s, size_t& end) const {
        size_t q = s;
        for (int part = 0; part < 4; ++part) {
            bool matched = false;
            for (size_t len = 1; len <= 3 && !matched; ++len) {
                if (!Number(q, len)) continue;
                if (part < 3) {
                    if (q + len < mN && At(q + len) == '.') {
                        q += len + 1;
                        matched = true;
                    }
                } else if (Tail(q + len, end)) {
                    return true;
                }
            }
            if (!matched) return false;
        }
        return false;
    }
    bool Number(size_t q, size_t len) const {
        if (q + len > mN) return false;
        for (size_t i = 0; i < len; ++i)
            if (!IsDigitByte(At(q + i))) return false;
        if (len == 1) return true;
        if (At(q) == '0') return false;
        if (len == 2) return true;
        const int value = (At(q) - '0') * 100 + (At(q + 1) - '0') * 10 + (At(q + 2) - '0');
        return value <= 255;
    }

    std::string_view mText;
    size_t mN;
    std::vector<bool> mChainFailed;
};

}  // namespace

bool FindLink(std::string_view text, size_t& begin, size_t& end) { return cLinkScanner(text).Find(begin, end); }

}  // namespace qxmod

bool cQXMod::ReadListFile(const cZKString& path, cZKString& out) {
    std::ifstream in(path.GetString(), std::ios::binary);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        out.AppendBytes(line.data(), line.size());
    }
    return true;
}

void cQXMod::ParseList(const cZKString& text, std::vector<cZKString>& out, const char* failure, bool* ok) {
    *ok = false;
    Json::Value value;
    // A list stored before the page's form was checked may be no JSON: it reads as no list.
    try {
        if (!text.ToJson(value)) return;
    } catch (const std::exception&) {
        ZKLog(6, 2, "%s", failure);
        return;
    }
    if (!value.isArray() && !value.isObject()) return;
    *ok = true;
    for (const Json::Value& item : value) {
        if (!item.isString()) {
            ZKLog(6, 2, "%s", failure);
            return;
        }
        out.emplace_back(item.asCString());
    }
}

const cZKString& cQXMod::GetPluginFolder() {
    if (mPluginFolder.Length() == 0) mPluginFolder = QXPluginWeb::PluginFolder("qxmod");
    return mPluginFolder;
}

void cQXMod::LoadEmotes() {
    mEmotes.clear();
    if (!mConfig) return;
    if (!mConfig->GetBool(qxmod::kKeyLoadedEmotes, false)) {
        const cZKString file = mConfig->GetString(qxmod::kKeyEmoteFilterFile);
        if (file.Length() > 0) {
            cZKString text("");
            cZKString path = GetPluginFolder();
            path.AppendString(file);
            if (!qxmod::IsPlainFileName(file) || !ReadListFile(path, text)) text = "";
            mConfig->SetString(qxmod::kKeyEmotesData, text);
        }
        mConfig->SetBool(qxmod::kKeyLoadedEmotes, true);
        mConfig->Save();
    }
    bool ok = false;
    ParseList(mConfig->GetString(qxmod::kKeyEmotesData), mEmotes, "cQXMod::LoadEmotes() failed due to corruped data",
              &ok);
    if (ok) ZKLog(6, 2, "cQXMod::LoadEmotes() found %d", static_cast<int>(mEmotes.size()));
}

void cQXMod::FirstInitEWSWordList() {
    mEWSWords.clear();
    if (!mConfig) return;
    bool readFile = false;
    if (!mConfig->GetBool(qxmod::kKeyLoadedDefaultEWS, false)) {
        cZKString text("");
        cZKString path = GetPluginFolder();
        path.Append("ews.txt");
        readFile = ReadListFile(path, text);
        if (!readFile) text = "";
        mConfig->SetString(qxmod::kKeyEwsWordList, text);
        mConfig->SetBool(qxmod::kKeyLoadedDefaultEWS, true);
        mConfig->Save();
    }
    bool ok = false;
    ParseList(mConfig->GetString(qxmod::kKeyEwsWordList), mEWSWords, "cQXMod::LoadEWS() failed due to corruped data",
              &ok);
    if (readFile) ZKLog(6, 2, "cQXMod::FirstInitEWSWordList() found %d", static_cast<int>(mEWSWords.size()));
}

bool cQXMod::CheckLink(const cZKString& text, bool remember) {
    // The whole message: the scan is one pass, and a link at the end of a long line is a link.
    size_t begin = 0;
    size_t end = 0;
    if (!qxmod::FindLink(std::string_view(text.GetString(), text.Length()), begin, end)) return false;
    if (remember) mLastUrl = cZKString(text.GetString() + begin, end - begin);
    return true;
}

bool cQXMod::CheckEWS(const cZKString& text) {
    bool found = false;
    ForEachWord(text, [&](const char* word, size_t length) {
        for (const cZKString& entry : mEWSWords) {
            const size_t n = entry.Length();
            // An empty entry would match every word and raise the alert on every line.
            if (n == 0 || n > length) continue;
            size_t i = 0;
            while (i < n && LowerAscii(word[i]) == LowerAscii(entry.At(i))) ++i;
            if (i == n) {
                found = true;
                return false;
            }
        }
        return true;
    });
    return found;
}

bool cQXMod::CheckCaps(const cZKString& text) {
    // A zero limit or threshold (the first-run values) would catch any capital letter: it means
    // the filter is off until the page sets both.
    const uint32 threshold = mConfig->GetUint32(qxmod::kKeyCapsThreshold, 0);
    const uint32 limit = mConfig->GetUint32(qxmod::kKeyCapsLimit, 0);
    if (threshold == 0 || limit == 0) return false;
    uint32 counted = 0, upper = 0;
    const char* s = text.GetString();
    for (size_t i = 0; i < text.Length(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (IsSpaceByte(c) || c == '+') continue;
        ++counted;
        if (c >= 'A' && c <= 'Z') ++upper;
    }
    const uint32 percent = counted == 0 ? 0 : upper * 100u / counted;
    return counted > threshold && percent > limit;
}

bool cQXMod::CheckSpam(uint32 nickHash, uint32 textHash) {
    const uint64 now = NowMs();
    const uint64 window = mConfig->GetUint64(qxmod::kKeySpamThreshold);
    auto it = mSpamHistory.find(nickHash);
    if (it == mSpamHistory.end()) {
        mSpamHistory[nickHash] = cSpam{textHash, 0, now + window};
        return false;
    }
    cSpam& r = it->second;
    if (r.mValue != textHash) {
        r = cSpam{textHash, 0, now + window};
        return false;
    }
    if (now <= r.mWindowEnd) return false;
    ++r.mCount;
    return r.mCount > mConfig->GetUint32(qxmod::kKeySpamLimit, 0);
}

bool cQXMod::CheckSymbols(const cZKString& text) {
    const size_t length = text.Length();
    // A zero limit (the first-run value) would catch any blank: it means the filter is off.
    const uint32 threshold = mConfig->GetUint32(qxmod::kKeySymbolThreshold, 0);
    const uint32 limit = mConfig->GetUint32(qxmod::kKeySymbolLimit, 0);
    if (length == 0 || limit == 0) return false;
    size_t words = 0;
    ForEachWord(text, [&](const char*, size_t n) {
        words += n;
        return true;
    });
    const uint64 percent = static_cast<uint64>(length - words) * 100u / length;
    return length > threshold && percent > limit;
}

bool cQXMod::CheckEmotes(const cZKString& text) {
    uint32 count = 0;
    if (!mEmotes.empty()) {
        ForEachWord(text, [&](const char* word, size_t n) {
            for (const cZKString& e : mEmotes)
                if (e.Length() == n && std::memcmp(e.GetString(), word, n) == 0) ++count;
            return true;
        });
    }
    return count > mConfig->GetUint32(qxmod::kKeyEmoteLimit, 0);
}

bool cQXMod::CheckColour(uint32 nickHash, uint32 colour) {
    const uint64 now = NowMs();
    const uint64 window = mConfig->GetUint64(qxmod::kKeyColourThreshold);
    auto it = mColourHistory.find(nickHash);
    if (it == mColourHistory.end() || it->second.mValue == colour) {
        mColourHistory[nickHash] = cSpam{colour, 0, now + window};
        return false;
    }
    cSpam& r = it->second;
    if (now >= r.mWindowEnd) return false;
    ++r.mCount;
    return r.mCount > mConfig->GetUint32(qxmod::kKeyColourLimit, 0);
}

bool cQXMod::CheckVerbose(const cZKString& text) {
    return text.Length() > mConfig->GetUint32(qxmod::kKeyVerboseLimit, 0);
}

void cQXMod::AppendFilterName(int filterId, cZKString& out) {
    switch (filterId) {
        case kFilterLink: out.Append("Link"); break;
        case kFilterCaps: out.Append("CAPS"); break;
        case kFilterSpam: out.Append("Spam"); break;
        case kFilterSymbols: out.Append("Symbols"); break;
        case kFilterEmotes: out.Append("Emotes"); break;
        case kFilterVerbose: out.Append("Verbose"); break;
        default: break;
    }
}

int cQXMod::GetFilterId(const cZKString& textId) {
    const cZKString id = textId.ToLower();
    if (id == "link") return kFilterLink;
    if (id == "emotes") return kFilterEmotes;
    if (id == "caps") return kFilterCaps;
    if (id == "symbols") return kFilterSymbols;
    if (id == "spam") return kFilterSpam;
    if (id == "verbose") return kFilterVerbose;
    return kFilterNone;
}
