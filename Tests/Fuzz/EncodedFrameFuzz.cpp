// EncodedFrame::decode on arbitrary bytes: it throws nothing but OVError, and what it returns
// encodes back to exactly the bytes it came from (the byte form has no slack), which decode to
// an equal frame.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "OVCore/EncodedFrame.hpp"

using namespace ov;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView input(data, size);
    std::optional<EncodedFrame> frame;
    try {
        frame = EncodedFrame::decode(input);
    } catch (const OVError&) {
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "EncodedFrameFuzz: decode threw %s\n", e.what());
        std::abort();
    }
    try {
        Bytes again = frame->encode();
        if (!std::equal(again.begin(), again.end(), input.begin(), input.end())) {
            std::fprintf(stderr, "EncodedFrameFuzz: re-encoding changed the bytes\n");
            std::abort();
        }
        if (!(EncodedFrame::decode(again) == *frame)) {
            std::fprintf(stderr, "EncodedFrameFuzz: the re-encoded frame decodes differently\n");
            std::abort();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "EncodedFrameFuzz: a decoded frame does not round-trip: %s\n", e.what());
        std::abort();
    }
    return 0;
}
