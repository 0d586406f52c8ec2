#include "OVClientKit/PictureWatch.hpp"

#include <gtest/gtest.h>

using namespace ov;

namespace {

constexpr std::uint64_t ms = 1'000'000;
constexpr std::uint64_t startNs = 1'000 * ms;

VideoFragmentHeader fragment(std::uint32_t frameId, std::uint16_t index, std::uint16_t count, std::uint8_t fecGroup = 0) {
    VideoFragmentHeader h;
    h.frameId = frameId;
    h.fragIndex = index;
    h.fragCount = count;
    h.fecGroup = fecGroup;
    return h;
}

} // namespace

TEST(PictureWatch, SaysOnceThatThePictureIsMissingWithTheLossAndOnceThatItIsBack) {
    PictureWatch w;
    w.restart(startNs);
    // 50 frames of 8 data and 2 parity fragments, 42 % of which arrive, over the silent time.
    for (std::uint32_t id = 0; id < 50; ++id)
        for (std::uint16_t i = 0; i < (id % 5 == 4 ? 5 : 4); ++i) w.fragment(fragment(id, i, 8, 4), startNs + id * 38 * ms);
    EXPECT_EQ(w.check(startNs + PictureWatch::silentNs - ms), std::nullopt);
    EXPECT_EQ(w.check(startNs + PictureWatch::silentNs), "⚠️ No picture for 2 s: 58 % of video datagrams lost");
    EXPECT_EQ(w.check(startNs + PictureWatch::silentNs + 500 * ms), std::nullopt) << "said once";
    EXPECT_EQ(w.picture(startNs + 2'600 * ms), "✓ The picture is back");
    EXPECT_EQ(w.picture(startNs + 2'610 * ms), std::nullopt);
    EXPECT_EQ(w.check(startNs + 4'000 * ms), std::nullopt) << "2 s have not passed since the last picture";
}

TEST(PictureWatch, AHostThatSendsNothingIsNotReported) {
    PictureWatch w;
    w.restart(startNs);
    w.fragment(fragment(1, 0, 1), startNs);
    EXPECT_EQ(w.picture(startNs + 10 * ms), std::nullopt);
    EXPECT_EQ(w.check(startNs + 10'000 * ms), std::nullopt) << "an unchanging screen sends no frames";
    // Video that comes again after the quiet time has its own 2 s.
    w.fragment(fragment(2, 0, 2), startNs + 10'000 * ms);
    EXPECT_EQ(w.check(startNs + 10'100 * ms), std::nullopt);
    w.fragment(fragment(3, 0, 2), startNs + 11'900 * ms);
    EXPECT_EQ(w.check(startNs + 12'000 * ms), "⚠️ No picture for 2 s: 50 % of video datagrams lost");
}

namespace {

struct PictureLossCase {
    const char* what;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> arrived; // frame id, fragments of 4 that arrived
    int percent;
};

} // namespace

TEST(PictureWatch, CountsWhatNeverArrivedFramesUnheardOfIncluded) {
    const PictureLossCase cases[] = {
        {"all arrived", {{1, 4}, {2, 4}}, 0},
        {"half of each", {{1, 2}, {2, 2}}, 50},
        {"frames 2 and 3 never heard of", {{1, 4}, {4, 4}}, 50},
        {"nothing heard", {}, 100},
    };
    for (const auto& c : cases) {
        PictureWatch w;
        w.restart(startNs);
        for (auto [id, count] : c.arrived)
            for (std::uint16_t i = 0; i < count; ++i) w.fragment(fragment(id, i, 4), startNs + 100 * ms);
        EXPECT_EQ(static_cast<int>(w.lostShare(startNs + 200 * ms) * 100 + 0.5), c.percent) << c.what;
    }
    // A resend fills what was lost, and what was heard more than 2 s ago counts no more.
    PictureWatch w;
    w.restart(startNs);
    w.fragment(fragment(1, 0, 2), startNs);
    EXPECT_DOUBLE_EQ(w.lostShare(startNs), 0.5);
    w.fragment(fragment(1, 1, 2), startNs + 30 * ms);
    EXPECT_DOUBLE_EQ(w.lostShare(startNs + 30 * ms), 0.0);
    w.fragment(fragment(1, 1, 2), startNs + 40 * ms); // a copy too many adds nothing
    EXPECT_DOUBLE_EQ(w.lostShare(startNs + 40 * ms), 0.0);
    w.fragment(fragment(2, 0, 2), startNs + 1'500 * ms);
    w.fragment(fragment(2, 1, 2), startNs + 1'500 * ms);
    EXPECT_DOUBLE_EQ(w.lostShare(startNs + 2'100 * ms), 0.0);
}
