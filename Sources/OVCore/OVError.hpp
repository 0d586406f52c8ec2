#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace ov {

// The one error of the byte codec and of every decoder built on it. Its text form is the case's
// name with its value in parentheses, texts in double quotes: truncated, badVersion(2),
// invalid("codec"). The command-line tools print exactly that.
class OVError : public std::exception {
public:
    enum class Kind { badVersion, unknownType, invalid, truncated, badMagic };

    static OVError badVersion(std::uint8_t version) { return {Kind::badVersion, version, {}}; }
    static OVError unknownType(std::uint8_t type) { return {Kind::unknownType, type, {}}; }
    static OVError invalid(std::string field) { return {Kind::invalid, 0, std::move(field)}; }
    static OVError truncated() { return {Kind::truncated, 0, {}}; }
    static OVError badMagic() { return {Kind::badMagic, 0, {}}; }

    Kind kind() const { return kind_; }
    // The byte of badVersion and unknownType; 0 for the other cases.
    std::uint8_t byte() const { return byte_; }
    // The field named by invalid; empty for the other cases.
    const std::string& text() const { return text_; }

    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const OVError& a, const OVError& b) {
        return a.kind_ == b.kind_ && a.byte_ == b.byte_ && a.text_ == b.text_;
    }

private:
    OVError(Kind kind, std::uint8_t byte, std::string text);

    Kind kind_;
    std::uint8_t byte_;
    std::string text_;
    std::string description_;
};

} // namespace ov
