#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "OVCore/VideoFragmentHeader.hpp"

namespace ov {

// Whether a streaming viewer sees a picture: when video has been arriving for silentNs without a
// complete frame it says so once, with the share of the video datagrams of the last silentNs that
// never arrived ("No picture for 2 s: 58 % of video datagrams lost"), and once more when a frame
// completes again. A host whose screen does not change sends nothing, and is not reported. The
// share counts, for each frame heard of in that time, its data and parity fragments that did not
// arrive (a resend that did counts as arrived), and frames not heard of at all between those that
// were, at the average size of the others.
//
// Belongs to the client session's queue.
class PictureWatch {
public:
    static constexpr std::uint64_t silentNs = 2'000'000'000;
    static constexpr std::size_t maxFrames = 256; // frames counted: 2 s at 120 fps

    // Streaming starts (again): a picture is awaited from now on, and nothing is reported.
    void restart(std::uint64_t nowNs);
    void fragment(const VideoFragmentHeader& header, std::uint64_t nowNs);
    // A frame completed and goes to the decoder. The text to show when the picture was missing.
    std::optional<std::string> picture(std::uint64_t nowNs);
    // The text to show when the picture has just gone missing.
    std::optional<std::string> check(std::uint64_t nowNs);

    // The share, 0 to 1, of the video datagrams of the last silentNs that were lost.
    double lostShare(std::uint64_t nowNs);

private:
    struct Frame {
        std::uint32_t id = 0;
        std::uint64_t firstNs = 0;
        std::uint32_t expected = 0; // data and parity fragments
        std::uint32_t arrived = 0;
    };
    void forgetBefore(std::uint64_t nowNs);

    std::deque<Frame> frames_; // heard of within the last silentNs, in the order first heard
    std::optional<std::uint64_t> waitingSinceNs_; // video heard or awaited since, without a picture
    bool reported_ = false;
};

} // namespace ov
