// The album search reader beside the bare XML parser over the same 20-album answer (about 60 KB):
// what the reader's table and JSON objects add to reading the bytes. Goal: within 1.5x.
#include <benchmark/benchmark.h>

#include <string>

#include "qxxmlgracenote.h"

namespace {

// Builds one fixed XML answer that both benchmarks parse, so the reader and the bare parser are
// timed on identical bytes. Each goes through the answer once per iteration with a parser object
// made before the loop, and the gap between their times is the cost of what the reader does beyond
// parsing.
std::string Answer() {
    std::string xml = "<RESPONSES><RESPONSE STATUS=\"OK\"><RANGE><COUNT>20</COUNT><START>1</START><END>20</END></RANGE>";
    for (int a = 0; a < 20; ++a) {
        const std::string n = std::to_string(a);
        // The escaped ampersands here and in the genre make entity decoding part of the measured
        // work.
        xml += "<ALBUM ORD=\"" + n + "\"><GN_ID>1234567-" + n + "ABCDEF0123456789</GN_ID><ARTIST>Artist " + n +
               " &amp; Friends</ARTIST><TITLE>Album number " + n + "</TITLE><PKG_LANG>ENG</PKG_LANG><DATE>19" +
               std::to_string(70 + a) + "</DATE><GENRE NUM=\"61365\" ID=\"25332\">Alternative &amp; Punk</GENRE>" +
               "<MATCHED_TRACK_NUM>1</MATCHED_TRACK_NUM><TRACK_COUNT>22</TRACK_COUNT>";
        // 22 tracks for each of the 20 albums give 440 TRACK elements, the bulk of the text.
        for (int t = 1; t <= 22; ++t)
            xml += "<TRACK><TRACK_NUM>" + std::to_string(t) + "</TRACK_NUM><GN_ID>98765-" + n + "-" +
                   std::to_string(t) + "FEDCBA9876543210</GN_ID><TITLE>Track " + std::to_string(t) +
                   " of the album</TITLE></TRACK>";
        xml += "<URL TYPE=\"COVERART\" SIZE=\"MEDIUM\" WIDTH=\"450\" HEIGHT=\"450\">https://akamai-b.cdn.cddbp.net/cds/2.0/cover/" +
               n + "ABCDEF?cid=284039615</URL></ALBUM>";
    }
    return xml + "</RESPONSE></RESPONSES>";
}

const std::string& Bytes() {
    // Built on the first call and kept, so later calls cost no string building.
    static const std::string bytes = Answer();
    return bytes;
}

void BM_Reader(benchmark::State& state) {
    const std::string& xml = Bytes();
    cXmlGracenote reader;
    size_t albums = 0;
    for (auto _ : state) {
        // The callback only counts and returns true, which keeps its own share of the time small.
        bool ok = reader.ParseBytes(xml.data(), xml.size(), [&](const Json::Value&) {
            ++albums;
            return true;
        });
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
    // Averaged per iteration: a reader that hands over each album once shows 20 here, so a lower
    // figure means the timing covers less work.
    state.counters["albums"] = static_cast<double>(albums) / static_cast<double>(state.iterations());
    state.counters["kB"] = static_cast<double>(xml.size()) / 1000.0;
}
BENCHMARK(BM_Reader)->Unit(benchmark::kMicrosecond);

void BM_BareParser(benchmark::State& state) {
    const std::string& xml = Bytes();
    XMLSP::Parser parser;
    for (auto _ : state) {
        bool ok = parser.ParseBytes(xml.data(), xml.size());
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(BM_BareParser)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
