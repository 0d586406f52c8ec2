// VideoFragmentHeader::decode on arbitrary bytes: it throws nothing but OVError; what it returns
// has a valid codec and an index inside the frame's data and parity fragments, and encodes to
// the 35 bytes it came from (the keyframe byte read as nonzero and written as 1).
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "OVCore/VideoFragmentHeader.hpp"

using namespace ov;

namespace {
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "VideoFragmentHeaderFuzz: %s\n", what);
    std::abort();
}
constexpr std::size_t keyframeOffset = 9;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<VideoFragmentHeader> header;
    try {
        header = VideoFragmentHeader::decode(ByteView(data, size));
    } catch (const OVError&) {
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "VideoFragmentHeaderFuzz: decode threw %s\n", e.what());
        std::abort();
    }
    if (size < VideoFragmentHeader::size) fail("decoded a short header");
    if (!videoCodec(raw(header->codec))) fail("decoded an unknown codec");
    if (header->fragCount == 0 || header->fragIndex >= header->fragCount + header->parityCount()) {
        fail("decoded an index outside the frame");
    }
    Bytes again = header->encode();
    Bytes expected(data, data + VideoFragmentHeader::size);
    expected[keyframeOffset] = expected[keyframeOffset] != 0 ? 1 : 0;
    if (again != expected) fail("re-encoding changed the bytes");
    try {
        if (!(VideoFragmentHeader::decode(again) == *header)) fail("the re-encoded header decodes differently");
    } catch (const OVError&) {
        fail("a re-encoded header does not decode");
    }
    return 0;
}
