#include "OVCore/Series.hpp"

#include <cmath>
#include <thread>

#include <gtest/gtest.h>

using namespace ov;

namespace {
std::vector<double> oneTo(int n) {
    std::vector<double> v;
    for (int i = 1; i <= n; ++i) v.push_back(i);
    return v;
}
} // namespace

struct SummaryCase {
    const char* name;
    std::vector<double> samples;
    Summary summary;
    const char* text;
};

TEST(Series, SummarizesWithNearestRankPercentiles) {
    const SummaryCase cases[] = {
        {"none", {}, {0, 0, 0, 0, 0}, "-"},
        {"one", {4.25}, {1, 4.25, 4.25, 4.25, 4.25}, "avg 4.2 p50 4.2 p95 4.2 max 4.2 ms"},
        {"two: the median rounds up to the larger", {9, 3}, {2, 6, 9, 9, 9}, "avg 6.0 p50 9.0 p95 9.0 max 9.0 ms"},
        {"one to ten", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, {10, 5.5, 6, 10, 10}, "avg 5.5 p50 6.0 p95 10.0 max 10.0 ms"},
        {"one to twenty-one", oneTo(21), {21, 11, 11, 20, 21}, "avg 11.0 p50 11.0 p95 20.0 max 21.0 ms"},
        {"a NaN is left out", {1, std::nan(""), 3}, {2, 2, 3, 3, 3}, "avg 2.0 p50 3.0 p95 3.0 max 3.0 ms"},
        {"a huge sample is printed whole, unit included", {1e40}, {1, 1e40, 1e40, 1e40, 1e40},
         "avg 10000000000000000303786028427003666890752.0 p50 10000000000000000303786028427003666890752.0 "
         "p95 10000000000000000303786028427003666890752.0 max 10000000000000000303786028427003666890752.0 ms"},
    };
    for (const auto& c : cases) {
        Summary s = Series::summarize(c.samples);
        EXPECT_EQ(s, c.summary) << c.name;
        EXPECT_EQ(s.format("ms"), c.text) << c.name;
    }
}

TEST(Series, ResetStartsTheNextPeriodEmpty) {
    Series series;
    for (double v : oneTo(10)) series.add(v);
    EXPECT_EQ(series.summary(false).count, 10);
    EXPECT_EQ(series.summary(true), Series::summarize(oneTo(10)));
    EXPECT_EQ(series.summary(false), Summary::empty());
    series.add(-2);
    EXPECT_EQ(series.summary(true), (Summary{1, -2, -2, -2, -2})); // max starts over too
}

TEST(Series, KeepsCountAverageAndMaximumExactPastTheSampleCap) {
    Series series(1000);
    const int n = 200'000;
    for (int i = 1; i <= n; ++i) series.add(i);
    EXPECT_EQ(series.keptSamples(), 1000u);
    Summary s = series.summary(false);
    EXPECT_EQ(s.count, n);
    EXPECT_DOUBLE_EQ(s.avg, (n + 1) / 2.0);
    EXPECT_EQ(s.max, n);
    // The percentiles come from a uniform sample of 1000: well within 5% of the true ones
    // (the random source is fixed, so this is the same every run).
    EXPECT_NEAR(s.p50, n * 0.5, n * 0.05);
    EXPECT_NEAR(s.p95, n * 0.95, n * 0.05);
}

TEST(Series, ReservoirFollowsLateChangesInTheSamples) {
    // The first half is all 1, the second half all 100: a reservoir that kept only early
    // samples would report a 95th percentile of 1.
    Series series(500);
    for (int i = 0; i < 50'000; ++i) series.add(i < 25'000 ? 1 : 100);
    Summary s = series.summary(true);
    EXPECT_EQ(s.p95, 100);
    EXPECT_EQ(series.keptSamples(), 0u);
}

TEST(Series, LosesNoSampleAddedWhileSummariesAreTaken) {
    Series series;
    constexpr int threads = 4, perThread = 50'000;
    std::vector<std::thread> adders;
    for (int t = 0; t < threads; ++t) {
        adders.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) series.add(1.0);
        });
    }
    std::int64_t seen = 0;
    for (int i = 0; i < 200; ++i) seen += series.summary(true).count;
    for (auto& t : adders) t.join();
    seen += series.summary(true).count;
    EXPECT_EQ(seen, threads * perThread);
}
