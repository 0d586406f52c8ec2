#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "OVViewerUI/FrameMailbox.hpp"

using namespace ov;

namespace {

FrameMailbox::Frame frameOf(int width, std::vector<int>* displayedWidths) {
    auto image = std::make_shared<DecodedImage>(width, 2);
    return {image, [displayedWidths, width](std::uint64_t) { displayedWidths->push_back(width); }};
}

} // namespace

TEST(FrameMailbox, TheNewestFrameWinsAndOnlyTheFirstPutOfAnEmptyBoxAsksForATake) {
    FrameMailbox box;
    std::vector<int> displayed;
    EXPECT_TRUE(box.put(frameOf(10, &displayed)));
    EXPECT_FALSE(box.put(frameOf(20, &displayed)));
    EXPECT_FALSE(box.put(frameOf(30, &displayed)));
    auto taken = box.take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->image->width(), 30);
    taken->displayed(1);
    // The replaced frames were never shown: nothing reports them.
    EXPECT_EQ(displayed, std::vector<int>{30});
    EXPECT_FALSE(box.take());
    EXPECT_TRUE(box.put(frameOf(40, &displayed)));
    EXPECT_EQ(box.frames(), 4);
    EXPECT_EQ(box.replaced(), 2);
}

TEST(FrameMailbox, AReplacedFrameLetsGoOfItsImage) {
    FrameMailbox box;
    std::vector<int> displayed;
    auto first = frameOf(10, &displayed);
    std::weak_ptr<const DecodedImage> image = first.image;
    box.put(std::move(first));
    box.put(frameOf(20, &displayed));
    EXPECT_TRUE(image.expired());
}
