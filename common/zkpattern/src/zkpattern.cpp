#define PCRE2_CODE_UNIT_WIDTH 8
#include "zkpattern.h"

#include <pcre2.h>

#include "zklog.h"

struct cZKPattern::tState {
    pcre2_code* mCode = nullptr;
    pcre2_match_context* mContext = nullptr;
    pcre2_match_data* mData = nullptr;
};

cZKPattern::cZKPattern(std::string_view pattern, std::string owner) : mOwner(std::move(owner)) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0, &error, &offset, nullptr);
    if (code == nullptr) {
        PCRE2_UCHAR text[256];
        pcre2_get_error_message(error, text, sizeof text);
        ZKLog(3, 2, "%s - pattern rejected at %zu: %s", mOwner.c_str(), static_cast<size_t>(offset),
              reinterpret_cast<const char*>(text));
        return;
    }
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // without JIT the interpreter still works
    auto* state = new tState;
    state->mCode = code;
    state->mContext = pcre2_match_context_create(nullptr);
    state->mData = pcre2_match_data_create_from_pattern(code, nullptr);
    if (state->mContext == nullptr || state->mData == nullptr) {
        ZKLog(3, 2, "%s - no memory for the pattern", mOwner.c_str());
        if (state->mData != nullptr) pcre2_match_data_free(state->mData);
        if (state->mContext != nullptr) pcre2_match_context_free(state->mContext);
        pcre2_code_free(code);
        delete state;
        return;
    }
    pcre2_set_match_limit(state->mContext, kMatchLimit);
    pcre2_set_depth_limit(state->mContext, kDepthLimit);
    mCode = state;
}

cZKPattern::~cZKPattern() {
    if (mCode == nullptr) return;
    pcre2_match_data_free(mCode->mData);
    pcre2_match_context_free(mCode->mContext);
    pcre2_code_free(mCode->mCode);
    delete mCode;
}

bool cZKPattern::Search(std::string_view text, std::vector<tSpan>& groups) {
    groups.clear();
    if (mCode == nullptr) return false;
    const int rc = pcre2_match(mCode->mCode, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                               mCode->mData, mCode->mContext);
    if (rc < 0) {
        if (rc != PCRE2_ERROR_NOMATCH) ZKLog(6, 2, "%s - text not judged (matcher code %d)", mOwner.c_str(), rc);
        return false;
    }
    const PCRE2_SIZE* v = pcre2_get_ovector_pointer(mCode->mData);
    const uint32_t pairs = pcre2_get_ovector_count(mCode->mData);
    groups.resize(pairs);
    // Groups past the last one that took part keep their unset spans (rc counts up to it).
    for (uint32_t i = 0; i < pairs && i < static_cast<uint32_t>(rc); ++i) {
        if (v[2 * i] == PCRE2_UNSET) continue;
        groups[i].mBegin = v[2 * i];
        groups[i].mEnd = v[2 * i + 1];
    }
    return true;
}

std::string cZKPattern::Capture(std::string_view text, size_t group) {
    std::vector<tSpan> groups;
    if (!Search(text, groups) || group >= groups.size() || !groups[group].IsSet()) return std::string();
    return std::string(text.substr(groups[group].mBegin, groups[group].mEnd - groups[group].mBegin));
}
