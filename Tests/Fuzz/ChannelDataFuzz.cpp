// Any datagram through the ChannelData decoder: it answers or declines, and what it accepts
// encodes back to the frame it came from (without what followed the payload).
#include <cstdint>
#include <cstdlib>

#include "OVCore/ChannelData.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ov::ByteView input(data, size);
    (void)ov::ChannelData::isChannelData(input);
    if (auto frame = ov::ChannelData::decode(input)) {
        auto again = ov::ChannelData::encode(frame->first, frame->second);
        if (again.size() > size || !std::equal(again.begin(), again.end(), data)) std::abort();
    }
    return 0;
}
