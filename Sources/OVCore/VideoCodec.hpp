#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ov {

// The codec of a video stream, as its byte on the wire.
enum class VideoCodec : std::uint8_t { h264 = 1, hevc = 2 };

constexpr std::uint8_t raw(VideoCodec c) { return static_cast<std::uint8_t>(c); }

// Nothing for a byte that names no codec.
constexpr std::optional<VideoCodec> videoCodec(std::uint8_t raw) {
    if (raw == 1 || raw == 2) return static_cast<VideoCodec>(raw);
    return std::nullopt;
}

constexpr std::string_view description(VideoCodec c) { return c == VideoCodec::h264 ? "H.264" : "HEVC"; }

// Bits of the capability mask a client sends with its PIN.
constexpr std::uint8_t maskBit(VideoCodec c) { return c == VideoCodec::h264 ? 1 : 2; }
constexpr std::uint8_t hevc444Bit = 4;   // HEVC with full-resolution chroma (4:4:4)
constexpr std::uint8_t opusAudioBit = 8; // the client plays Opus sound

} // namespace ov
