#pragma once

#include <optional>
#include <string>

namespace ov::test {

// Sets an environment variable for the life of the object (nothing: removes it), then puts back
// what was there.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value);
    ScopedEnv(const char* name, const std::string* value)
        : ScopedEnv(name, value ? std::optional<std::string>(*value) : std::nullopt) {}
    ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, std::optional<std::string>(value)) {}
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

} // namespace ov::test
