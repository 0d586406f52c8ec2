#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

// Five numbers of a period's latency samples, in the samples' unit.
struct Summary {
    std::int64_t count = 0;
    double avg = 0;
    double p50 = 0;
    double p95 = 0;
    double max = 0;

    static constexpr Summary empty() { return {}; }

    // "avg 4.2 p50 3.9 p95 7.5 max 12.0 ms" with unit "ms"; "-" when there are no samples.
    std::string format(std::string_view unit) const;

    friend bool operator==(const Summary&, const Summary&) = default;
};

// Latency samples added from any thread, summarised once per statistics period. Count, average
// and maximum are exact however many samples arrive. The samples themselves are kept exactly
// up to sampleCap; past it a uniform random sample of sampleCap of them (a reservoir) stands in
// for all, for the median and 95th percentile, so a series left running for days stays at a
// few megabytes.
class Series {
public:
    static constexpr std::size_t defaultSampleCap = std::size_t{1} << 20;

    explicit Series(std::size_t sampleCap = defaultSampleCap);
    Series(const Series&) = delete;
    Series& operator=(const Series&) = delete;

    void add(double sample);
    // The summary of every sample since the last reset; with reset, the next one starts empty.
    // Sorting happens after the lock is released, so add never waits for it.
    Summary summary(bool reset);
    // How many samples are held now (at most sampleCap).
    std::size_t keptSamples() const;

    // The summary of a plain list: sorted, percentiles at index round(q x (count - 1)) with
    // halves away from zero, no interpolation.
    static Summary summarize(std::vector<double> samples);

private:
    const std::size_t sampleCap_;
    mutable std::mutex mutex_; // add and summary come from any thread (encoder, network, decoder)
    std::vector<double> samples_;
    std::int64_t count_ = 0;
    double sum_ = 0;
    double max_ = 0;
    std::uint64_t randomState_ = 0x9E3779B97F4A7C15;
};

} // namespace ov
