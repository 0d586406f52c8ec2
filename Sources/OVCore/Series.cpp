#include "OVCore/Series.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace ov {

namespace {

// splitmix64: cheap, and good enough to pick reservoir slots.
std::uint64_t nextRandom(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
    return z ^ (z >> 31);
}

// A uniform number in [0, n), by multiplying instead of dividing.
std::uint64_t below(std::uint64_t& state, std::uint64_t n) {
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(nextRandom(state)) * n) >> 64);
}

double percentile(const std::vector<double>& sorted, double q) {
    const auto last = sorted.size() - 1;
    const auto index = static_cast<std::size_t>(std::round(q * static_cast<double>(last)));
    return sorted[std::min(index, last)];
}

} // namespace

std::string Summary::format(std::string_view unit) const {
    if (count == 0) return "-";
    // Sized by a first pass: a huge sample prints hundreds of digits, and a line is never cut.
    auto print = [&](char* out, std::size_t size) {
        return std::snprintf(out, size, "avg %.1f p50 %.1f p95 %.1f max %.1f ", avg, p50, p95, max);
    };
    std::string text(static_cast<std::size_t>(print(nullptr, 0)), '\0');
    print(text.data(), text.size() + 1);
    text += unit;
    return text;
}

Series::Series(std::size_t sampleCap) : sampleCap_(std::max<std::size_t>(1, sampleCap)) {}

void Series::add(double sample) {
    if (std::isnan(sample)) return; // has no place in an order, and sorting needs one
    std::lock_guard lock(mutex_);
    ++count_;
    sum_ += sample;
    if (count_ == 1 || sample > max_) max_ = sample;
    if (samples_.size() < sampleCap_) {
        samples_.push_back(sample);
    } else if (auto slot = below(randomState_, static_cast<std::uint64_t>(count_)); slot < sampleCap_) {
        samples_[slot] = sample; // each of the count_ samples so far is now kept with equal chance
    }
}

Summary Series::summary(bool reset) {
    std::vector<double> snapshot;
    std::int64_t count;
    double sum, max;
    {
        std::lock_guard lock(mutex_);
        count = count_;
        sum = sum_;
        max = max_;
        if (reset) {
            snapshot.swap(samples_);
            samples_.reserve(snapshot.size());
            count_ = 0;
            sum_ = 0;
            max_ = 0;
        } else {
            snapshot = samples_;
        }
    }
    Summary s = summarize(std::move(snapshot));
    if (count > s.count) {
        // A reservoir stood in for the samples: only the percentiles come from it.
        s.count = count;
        s.avg = sum / static_cast<double>(count);
        s.max = max;
    }
    return s;
}

std::size_t Series::keptSamples() const {
    std::lock_guard lock(mutex_);
    return samples_.size();
}

Summary Series::summarize(std::vector<double> samples) {
    std::erase_if(samples, [](double v) { return std::isnan(v); });
    if (samples.empty()) return Summary::empty();
    std::sort(samples.begin(), samples.end());
    double sum = 0;
    for (double v : samples) sum += v;
    Summary s;
    s.count = static_cast<std::int64_t>(samples.size());
    s.avg = sum / static_cast<double>(samples.size());
    s.p50 = percentile(samples, 0.5);
    s.p95 = percentile(samples, 0.95);
    s.max = samples.back();
    return s;
}

} // namespace ov
