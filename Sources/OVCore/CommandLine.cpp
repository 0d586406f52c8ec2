#include "OVCore/CommandLine.hpp"

#include <charconv>

namespace ov {

CommandLine::CommandLine(std::span<const std::string> arguments, const std::set<std::string_view>& valueOptions) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (!valueOptions.contains(argument)) {
            flags_.insert(argument);
            continue;
        }
        // The next argument is this option's value, whatever it is, and nothing else.
        if (i + 1 < arguments.size()) values_.emplace(argument, arguments[i + 1]);
        ++i;
    }
}

void CommandLine::blankValues(int argc, char** argv, const std::set<std::string_view>& valueOptions,
                              const std::set<std::string_view>& secrets) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (!valueOptions.contains(argument)) continue;
        if (i + 1 < argc && secrets.contains(argument))
            for (char* c = argv[i + 1]; *c; ++c) *c = 'x';
        ++i;
    }
}

std::optional<std::string> CommandLine::value(std::string_view option) const {
    auto found = values_.find(option);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

std::optional<std::int64_t> CommandLine::integer(std::string_view option) const {
    auto text = value(option);
    return text ? parseInteger(*text) : std::nullopt;
}

std::optional<double> CommandLine::decimal(std::string_view option) const {
    auto text = value(option);
    return text ? parseDecimal(*text) : std::nullopt;
}

namespace {

// from_chars takes no "+"; a lone leading one is allowed, "+-" is not.
bool dropPlus(std::string_view& text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return false;
    }
    return !text.empty();
}

} // namespace

std::optional<std::int64_t> CommandLine::parseInteger(std::string_view text) {
    if (!dropPlus(text)) return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> CommandLine::parseDecimal(std::string_view text) {
    if (!dropPlus(text)) return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

} // namespace ov
