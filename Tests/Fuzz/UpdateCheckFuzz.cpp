// The update answer comes from the network; so, in the end, does the server text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "OVCore/UpdateCheck.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto release = ov::UpdateCheck::readAnswer(text)) {
        (void)ov::UpdateCheck::isNewer(release->version, "0.5.0");
    }
    auto half = text.size() / 2;
    (void)ov::UpdateCheck::isNewer(text.substr(0, half), text.substr(half));
    (void)ov::UpdateCheck::requestURL(text);
    return 0;
}
