// NAT-PMP answers come from the local network; so does the routing table's text, in a way.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "OVHostKit/RouterProtocol.hpp"

namespace {

void checkVerdict(ov::ByteView answer, std::uint8_t opcode, std::size_t minimum) {
    using ov::NatPmp::Verdict;
    auto verdict = ov::NatPmp::judge(answer, opcode, minimum);
    bool isAnswer = answer.size() >= minimum && answer[0] == ov::NatPmp::protocolVersion && answer[1] == opcode;
    if ((verdict != Verdict::notAnswer) != isAnswer) __builtin_trap();
    if (!isAnswer) return;
    bool success = answer[2] == 0 && answer[3] == 0;
    if ((verdict == Verdict::accepted) != success) __builtin_trap();
    if (verdict != Verdict::accepted) return;
    // Accepted answers are long enough for their fields, which read as the bytes say.
    if (minimum == ov::NatPmp::externalAddressAnswerBytes) {
        std::uint32_t expected = std::uint32_t{answer[8]} << 24 | std::uint32_t{answer[9]} << 16 |
                                 std::uint32_t{answer[10]} << 8 | answer[11];
        if (ov::NatPmp::externalAddress(answer) != expected) __builtin_trap();
    } else {
        if (ov::NatPmp::mappedExternalPort(answer) != (answer[10] << 8 | answer[11])) __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ov::ByteView answer(data, size);
    checkVerdict(answer, ov::NatPmp::answerOpcodeBit | ov::NatPmp::externalAddressOpcode,
                 ov::NatPmp::externalAddressAnswerBytes);
    checkVerdict(answer, ov::NatPmp::answerOpcodeBit | ov::NatPmp::mapUdpOpcode, ov::NatPmp::mappingAnswerBytes);
    if (auto gateway = ov::readDefaultGateway(std::string_view(reinterpret_cast<const char*>(data), size))) {
        if (*gateway == 0) __builtin_trap();
    }
    return 0;
}
