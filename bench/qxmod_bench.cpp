// Chat lines per second through the moderation plugin's seven filters (60-byte lines, one in
// twenty with a link), single thread. Every filter is switched on with a timeout of 0, so each
// line runs the whole chain and nothing is posted. References in the same run: the link pattern
// under std::regex on the same lines, and the viewer lookup the handler makes per line.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "config.h"
#include "config_model.h"
#include "dbconnectionsqlite.h"
#include "qxmod.h"
#include "qxuserlevels.h"
#include "qxviewer_model.h"
#include "vqscript.h"
#include "zkcom.h"
#include "zkeventhandler.h"
#include "zkframework.h"
#include "zkservice.h"

#include "bench_host.h"

namespace {

std::vector<std::string> Lines() {
    std::vector<std::string> out;
    const char* words[] = {"hello", "there", "stream", "nice", "play", "GG", "lol", "Kappa", "what", "is", "that"};
    for (int i = 0; i < 100; ++i) {
        std::string line;
        unsigned w = static_cast<unsigned>(i);  // wraps without going negative
        while (line.size() < 52) {
            line += words[w % 11];
            line += (w % 7 == 0) ? "! " : " ";
            w = w * 7 + 3;
        }
        if (i % 20 == 0) line += "site.com/x";
        line.resize(60, '.');
        out.push_back(line);
    }
    return out;
}

struct cWorld : cBenchHost {
    cWorld() : cBenchHost("qxmodbench", true) {
        viewerId = AddViewer("carl");

        mod = new ZK_NEW(kMemMisc, "cQXMod") cQXMod();
        mod->SetPluginFolder(cZKString((folder + "/").c_str()));
        mod->Init(0);
        cIConfig* c = mod->GetConfig();
        c->SetBool(cAssetKey("pluginEnabled"), true);
        for (const char* f : {"link", "caps", "spam", "symbol", "emote", "colour", "verbose"})
            c->SetBool(cAssetKey::FromText((std::string(f) + "FilterSub").c_str()), true);
        c->SetUint32(cAssetKey("capsFilterLimit"), 60);
        c->SetUint32(cAssetKey("symbolFilterLimit"), 50);
        c->SetUint32(cAssetKey("emoteFilterLimit"), 3);
        c->SetUint32(cAssetKey("verboseFilterLimit"), 300);
        c->SetUint64(cAssetKey("spamFilterThreshold"), 30000);
        c->SetString(cAssetKey("emotesData"), "[\"Kappa\",\"LUL\",\"PogChamp\",\"Kreygasm\",\"BibleThump\"]");
        mod->LoadEmotes();
        lines = Lines();
    }
    ~cWorld() {
        mod->Shutdown();
        mod = nullptr;
    }
    tAutoRefCount<cQXMod> mod;
    uint32 viewerId = 0;
    std::vector<std::string> lines;
};

cWorld& World() {
    static cWorld world;
    return world;
}

void BM_SevenFilters(benchmark::State& state) {
    cWorld& w = World();
    std::vector<cZKString> texts;
    for (const std::string& l : w.lines) texts.emplace_back(l.c_str());
    cZKString nick("carl");
    size_t i = 0;
    for (auto _ : state) {
        cZKString& t = texts[i++ % texts.size()];
        bool hit = w.mod->CheckLink(t, false);
        hit |= w.mod->CheckCaps(t);
        hit |= w.mod->CheckSpam(nick.GetHash(), t.GetHash());
        hit |= w.mod->CheckSymbols(t);
        hit |= w.mod->CheckEmotes(t);
        hit |= w.mod->CheckColour(nick.GetHash(), 0x123456);
        hit |= w.mod->CheckVerbose(t);
        benchmark::DoNotOptimize(hit);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SevenFilters);

// The whole handler: viewer lookup, word list, waiver lookups and the seven filters.
void BM_OnChannelMsg(benchmark::State& state) {
    cWorld& w = World();
    std::vector<tAutoRefCount<cChannelMsg>> msgs;
    for (const std::string& l : w.lines) {
        tAutoRefCount<cChannelMsg> m(new ZK_NEW_TOP(kMemEvents, "cChannelMsg") cChannelMsg());
        m->mService = "qxtwitch";
        m->mViewerId = w.viewerId;
        m->mNick = "carl";
        m->mText = l.c_str();
        msgs.push_back(m);
    }
    size_t i = 0;
    for (auto _ : state) {
        cChannelMsg* m = msgs[i++ % msgs.size()].Get();
        m->mFlags = 0;
        benchmark::DoNotOptimize(w.mod->OnChannelMsg(m));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OnChannelMsg);

// Reference: the viewer lookup alone.
void BM_ViewerLookupReference(benchmark::State& state) {
    cWorld& w = World();
    for (auto _ : state) {
        cQXViewer v;
        benchmark::DoNotOptimize(v.SelectById(w.viewerId));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ViewerLookupReference);

// Reference: the same link pattern through std::regex on the same (short) lines.
void BM_LinkStdRegexReference(benchmark::State& state) {
    cWorld& w = World();
    const std::regex pattern(qxmod::BuildLinkPatternText(), std::regex::ECMAScript);
    size_t i = 0;
    for (auto _ : state) {
        const std::string& l = w.lines[i++ % w.lines.size()];
        benchmark::DoNotOptimize(std::regex_search(l, pattern));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LinkStdRegexReference);

void BM_LinkOnly(benchmark::State& state) {
    cWorld& w = World();
    std::vector<cZKString> texts;
    for (const std::string& l : w.lines) texts.emplace_back(l.c_str());
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(w.mod->CheckLink(texts[i++ % texts.size()], false));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LinkOnly);

// Worst cases of the link check: lines of "a." (labels without a top-level name), "a-" (a word
// boundary at every byte) and "1." (dotted numbers), 500 bytes (the longest Twitch line) and
// 4 KiB (the most that is judged).
void BM_LinkWorstCase(benchmark::State& state) {
    cWorld& w = World();
    const char* units[] = {"a.", "a-", "1."};
    std::string line;
    while (line.size() < static_cast<size_t>(state.range(0))) line += units[state.range(1)];
    cZKString text(line.c_str());
    for (auto _ : state) benchmark::DoNotOptimize(w.mod->CheckLink(text, false));
}
BENCHMARK(BM_LinkWorstCase)->ArgsProduct({{500, 4096}, {0, 1, 2}})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
