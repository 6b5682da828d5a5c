// The admin web UI's speed in headless Chromium against the real program on 100,000 viewers:
//  - the viewers grid's "Next" click until the new rows are drawn and painted, beside the bare
//    route's answer for the same page fetched by the same page (goal: at most 1.5 x + 50 ms);
//  - the dashboard drawn after a fresh load (its widgets placed, after the next paint), beside
//    a bare page's first paint (goal: at most 3 x).
//
//   ui_bench [runs]   (default 30; medians are reported)
#include <algorithm>
#include <cstdio>
#include <iostream>

#include "ui_e2e_support.h"

namespace {

using namespace e2e;

int gRuns = 30;

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One "Next" click on the grid, from the click until the new rows are in the page and painted.
constexpr const char* kNextClick = R"JS((async () => {
  const body = document.querySelector('div.grid tbody');
  const drawn = new Promise((resolve) => new MutationObserver((m, o) => {
    o.disconnect();
    requestAnimationFrame(() => requestAnimationFrame(resolve));
  }).observe(body, { childList: true }));
  const t0 = performance.now();
  document.querySelector('div.grid .next').click();
  await drawn;
  return performance.now() - t0;
})())JS";

// The same page's rows straight from the route.
std::string BareFetch(int page) {
    return "(async () => { const t0 = performance.now(); const r = await fetch('/viewers/data/search?page=" +
           std::to_string(page) +
           "&rows=20&sidx=qxviewerid&sord=asc&_search=false', {cache: 'no-store'}); await r.json(); "
           "return performance.now() - t0; })()";
}

TEST(UiBench, GridPagingAndDashboardPaint) {
    if (webtest::Browser().empty()) GTEST_SKIP() << "no Chromium installed";
    cUiRun run(PickPortBase());
    ASSERT_TRUE(run.Prepare());
    {
        auto first = run.Start();
        ASSERT_EQ(FinishInstall(run.Port(), "streamer").status, 303);
        cUiRun::Stop(*first);
    }
    SeedViewers(run.Db(), 100000);
    auto program = run.Start();
    webtest::cBrowser& b = run.Browser();
    ASSERT_TRUE(b.Start()) << b.Error();

    // The grid: alternately the bare answer of the next page and the click that draws it.
    ASSERT_TRUE(run.Open(run.Home() + "#/viewers/viewers/list")) << b.Error();
    std::vector<double> bare, click;
    for (int i = 0; i < gRuns; ++i) {
        const int page = b.Eval("Number(document.querySelector('div.grid').dataset.page)").asInt();
        bare.push_back(b.Eval(BareFetch(page + 1)).asDouble());
        click.push_back(b.Eval(kNextClick).asDouble());
        ASSERT_TRUE(b.WaitFor("document.querySelector('div.grid').dataset.page === '" + std::to_string(page + 1) + "'").asBool());
    }
    const double bareMs = Median(bare), clickMs = Median(click);
    const double gridGoal = 1.5 * bareMs + 50;

    // The dashboard from a fresh load, and a bare page of the program ("/test").
    std::vector<double> dashboard, plain;
    for (int i = 0; i < gRuns; ++i) {
        ASSERT_TRUE(b.Open("about:blank"));
        ASSERT_TRUE(run.Open(run.Home() + "#/dashboard")) << b.Error();
        dashboard.push_back(
            b.WaitFor("(performance.getEntriesByName('chirpadoo-dashboard-drawn')[0] || {}).startTime").asDouble());
        ASSERT_TRUE(b.Open("about:blank"));
        ASSERT_TRUE(b.Open(run.Home() + "test"));
        plain.push_back(
            b.WaitFor("(performance.getEntriesByName('first-contentful-paint')[0] || {}).startTime").asDouble());
    }
    const double dashboardMs = Median(dashboard), plainMs = Median(plain);

    std::printf("viewers grid, next page (100,000 viewers, %d runs, medians):\n", gRuns);
    std::printf("  bare route answer: %.1f ms\n  click until drawn: %.1f ms   goal <= 1.5 x + 50 = %.1f ms: %s\n", bareMs,
                clickMs, gridGoal, clickMs <= gridGoal ? "met" : "MISSED");
    std::printf("dashboard first paint (%d runs, medians):\n", gRuns);
    std::printf("  bare page first paint: %.1f ms\n  dashboard drawn: %.1f ms   goal <= 3 x = %.1f ms: %s\n", plainMs,
                dashboardMs, 3 * plainMs, dashboardMs <= 3 * plainMs ? "met" : "MISSED");
    std::fflush(stdout);
    b.Stop();
    cUiRun::Stop(*program);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1) gRuns = std::max(1, std::atoi(argv[1]));
    return RUN_ALL_TESTS();
}
