#include "OVCore/OVError.hpp"

namespace ov {

OVError::OVError(Kind kind, std::uint8_t byte, std::string text)
    : kind_(kind), byte_(byte), text_(std::move(text)) {
    switch (kind_) {
    case Kind::badVersion: description_ = "badVersion(" + std::to_string(byte_) + ")"; break;
    case Kind::unknownType: description_ = "unknownType(" + std::to_string(byte_) + ")"; break;
    case Kind::invalid: description_ = "invalid(\"" + text_ + "\")"; break;
    case Kind::truncated: description_ = "truncated"; break;
    case Kind::badMagic: description_ = "badMagic"; break;
    }
}

} // namespace ov
