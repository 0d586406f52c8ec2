#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace ov {

// A command line read the way both command-line tools read theirs: a flag is on when an argument
// equals it; a value option takes the argument after its first occurrence, whatever it is (an
// option given last has no value); unknown arguments are ignored. An argument taken as an
// option's value is only that value: "--pin --allow-input" gives the PIN "--allow-input" and
// leaves the flag off.
class CommandLine {
public:
    // arguments without the program's name; valueOptions the options that take a value.
    CommandLine(std::span<const std::string> arguments, const std::set<std::string_view>& valueOptions);

    bool has(std::string_view flag) const { return flags_.contains(std::string(flag)); }
    std::optional<std::string> value(std::string_view option) const;
    // The value when it is a complete integer or decimal number (see below), else none.
    std::optional<std::int64_t> integer(std::string_view option) const;
    std::optional<double> decimal(std::string_view option) const;

    // Overwrites in place, in the process's own argument strings (argv[1] on, read the way the
    // constructor reads them), the value of every occurrence of an option in `secrets`, so that
    // another user reading /proc/PID/cmdline or ps sees no secret. The caller has copied the
    // arguments before; the strings keep their lengths.
    static void blankValues(int argc, char** argv, const std::set<std::string_view>& valueOptions,
                            const std::set<std::string_view>& secrets);

    // A complete decimal integer with an optional sign, nothing else.
    static std::optional<std::int64_t> parseInteger(std::string_view text);
    // A complete decimal floating-point number with an optional sign.
    static std::optional<double> parseDecimal(std::string_view text);

private:
    std::set<std::string> flags_;
    std::map<std::string, std::string, std::less<>> values_;
};

} // namespace ov
