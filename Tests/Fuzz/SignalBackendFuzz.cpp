// Server texts and signaling candidate lists from anywhere: nothing crashes, and whatever parses
// prints a text that parses back to the same backend.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "OVCore/SignalBackend.hpp"
#include "OVCore/UDPSocket.hpp"

using namespace ov;

namespace {

// resolveEndpoint's splitting without the name lookup: a fuzz run must not send DNS queries.
Endpoint resolveOffline(std::string_view text, std::uint16_t defaultPort) {
    std::string host(text.substr(0, text.find(':')));
    std::string_view rest = text.find(':') == std::string_view::npos ? "" : text.substr(text.find(':') + 1);
    std::uint16_t port = defaultPort;
    if (!rest.empty()) {
        std::string digits(rest);
        if (digits[0] == '+') digits.erase(0, 1);
        char* end = nullptr;
        unsigned long value = digits.empty() ? 70000 : std::strtoul(digits.c_str(), &end, 10);
        if (end && *end == '\0' && value <= 65535 && digits[0] != '-' && digits[0] != ' ') port = static_cast<std::uint16_t>(value);
    }
    auto e = Endpoint::parse(host + ":1");
    if (host.empty() || !e) throw SocketError::resolve(host);
    return Endpoint(e->ip, port);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        break;
    case 1:
        text = "wss://" + text;
        break;
    case 2: {
        auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
        for (const auto& e : parseCandidates(value)) (void)e.description();
        if (value.is_object() && value.contains("candidates")) (void)parseCandidates(value["candidates"]);
        return 0;
    }
    }
    try {
        SignalBackend backend = SignalBackend::parse(text, resolveOffline);
        std::string printed = backend.description();
        if (!(SignalBackend::parse(printed, resolveOffline) == backend)) std::abort();
    } catch (const std::exception&) {
    }
    return 0;
}
