#pragma once
// Helpers of the script tests: a service with tokens, log capture, and the std::regex oracle
// that shows where the expander finds its variables.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
// g++ 12 reports its own <regex> internals as "maybe uninitialized" in sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <string>
#include <vector>

#include "config.h"
#include "vqscript.h"
#include "zklog.h"

namespace scripttest {

inline std::string Str(const cZKString& s) { return std::string(s.GetString(), s.Length()); }
inline cZKString Z(const std::string& s) { return cZKString(s.data(), s.size()); }

// The two patterns the expander's scanners stand in for.
inline const std::regex& VariablePattern() {
    static const std::regex re("\\$\\(([^\\)]+)\\)", std::regex::ECMAScript);
    return re;
}
inline const std::regex& EnvironmentPattern() {
    static const std::regex re("\\%([^\\)]+)\\%", std::regex::ECMAScript);
    return re;
}

// The text cut by the pattern: (text in front, capture) per match, searching on behind each
// match, and the tail behind the last one. Short inputs only.
struct cSplit {
    std::vector<std::pair<std::string, std::string>> mMatches;
    std::string mTail;
};
inline cSplit RegexSplit(const std::string& text, const std::regex& re) {
    cSplit out;
    auto begin = text.cbegin();
    std::smatch m;
    while (std::regex_search(begin, text.cend(), m, re)) {
        out.mMatches.emplace_back(m.prefix().str(), m[1].str());
        begin = m[0].second;
    }
    out.mTail.assign(begin, text.cend());
    return out;
}

// Log lines as "level channel text".
class cLogCapture {
public:
    cLogCapture() { ZKSetLogSink(&cLogCapture::Sink, this); }
    ~cLogCapture() { ZKSetLogSink(nullptr, nullptr); }
    cLogCapture(const cLogCapture&) = delete;
    cLogCapture& operator=(const cLogCapture&) = delete;

    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(mLock);
        return mLines;
    }
    bool Saw(const std::string& line) {
        for (const std::string& l : Lines())
            if (l == line) return true;
        return false;
    }

private:
    ZK_PRINTF(3, 0) static void Sink(uint32 level, uint32 channel, const char* format, va_list args, void* context) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        auto* self = static_cast<cLogCapture*>(context);
        std::lock_guard<std::mutex> lock(self->mLock);
        self->mLines.push_back(std::to_string(level) + " " + std::to_string(channel) + " " + text);
    }
    std::mutex mLock;
    std::vector<std::string> mLines;
};

// A service of its own and helpers to fill its token map.
class ScriptTest : public ::testing::Test {
protected:
    void SetUp() override { mScript = new ZK_NEW(kMemSystem, "cVQScript") cVQScript(); }

    cIVQScript::tTokenMap& Tokens() { return mScript->GetTokens(); }
    void SetValue(const std::string& name, const std::string& value) {
        Tokens()[cAssetKey::FromText(name)] = cToken(Z(value));
    }
    void Erase(const std::string& name) { Tokens().erase(cAssetKey::FromText(name)); }
    // A parameter description: "argc", "arg<i>" and the defaults under the names.
    static tAutoRefCount<cIConfig> Params(const std::vector<std::pair<std::string, std::string>>& names) {
        tAutoRefCount<cIConfig> p(cConfig::Create());
        p->SetUint32(cAssetKey::FromText("argc"), static_cast<uint32>(names.size()));
        for (size_t i = 0; i < names.size(); ++i) {
            p->SetString(cAssetKey::FromText("arg" + std::to_string(i)), names[i].first.c_str());
            if (!names[i].second.empty()) p->SetString(cAssetKey::FromText(names[i].first), names[i].second.c_str());
        }
        return p;
    }
    void SetHandler(const std::string& name, tAutoRefCount<cIConfig> params, cToken::tHandler handler) {
        Tokens()[cAssetKey::FromText(name)] = cToken(cTokenHelp(), params, std::move(handler));
    }
    std::string Expand(const std::string& text, cIConfig* vars = nullptr) {
        cZKString out;
        mScript->Expand(out, Z(text), vars);
        return Str(out);
    }
    std::string ExpandEnv(const std::string& text) {
        cZKString out;
        mScript->ExpandEnvironment(out, Z(text));
        return Str(out);
    }

    // Expand of the whole text against the regex's cut of it, each variable expanded alone.
    std::string OracleExpand(const std::string& text, cIConfig* vars = nullptr) {
        const cSplit split = RegexSplit(text, VariablePattern());
        std::string out;
        for (const auto& m : split.mMatches) out += m.first + Expand("$(" + m.second + ")", vars);
        return out + split.mTail;
    }

    tAutoRefCount<cVQScript> mScript;
};

}  // namespace scripttest
