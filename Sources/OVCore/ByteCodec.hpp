#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "OVCore/Bytes.hpp"
#include "OVCore/OVError.hpp"

namespace ov {

// Appends big-endian fields to a growing buffer; the writer of every binary format of the system.
// No append fails.
class ByteWriter {
public:
    explicit ByteWriter(std::size_t capacity = 64) { data_.reserve(capacity); }

    void u8(std::uint8_t v) { data_.push_back(v); }
    void u16(std::uint16_t v) { put<2>(v); }
    void u32(std::uint32_t v) { put<4>(v); }
    void u64(std::uint64_t v) { put<8>(v); }
    // The value's binary32 bit pattern, unchanged (a NaN keeps its payload).
    void f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
    void bytes(ByteView v) { data_.insert(data_.end(), v.begin(), v.end()); }

    const Bytes& data() const& { return data_; }
    Bytes data() && { return std::move(data_); }
    std::size_t size() const { return data_.size(); }

private:
    template <int N>
    void put(std::uint64_t v) {
        std::size_t at = data_.size();
        data_.resize(at + N);
        for (int i = 0; i < N; ++i) {
            data_[at + i] = static_cast<std::uint8_t>(v >> (8 * (N - 1 - i)));
        }
    }

    Bytes data_;
};

// Reads big-endian fields from a view of someone else's buffer, which must outlive the reader.
// Every read past the end throws OVError::truncated(); decoders give up at the first error, so
// nothing relies on the offset after one.
class ByteReader {
public:
    explicit ByteReader(ByteView data) : data_(data) {}
    ByteReader(Bytes&&) = delete; // would view a temporary

    std::ptrdiff_t remaining() const { return static_cast<std::ptrdiff_t>(data_.size()) - offset_; }
    std::ptrdiff_t offset() const { return offset_; }

    std::uint8_t u8() {
        if (remaining() < 1) throw OVError::truncated();
        return data_[offset_++];
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(get(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(get(4)); }
    std::uint64_t u64() { return get(8); }
    float f32() { return std::bit_cast<float>(u32()); }

    // A copy of the next n bytes; n < 0 or n > remaining() throws and leaves the offset alone.
    Bytes bytes(std::ptrdiff_t n) {
        ByteView v = view(n);
        return Bytes(v.begin(), v.end());
    }
    // The same bytes without a copy, valid as long as the underlying buffer.
    ByteView view(std::ptrdiff_t n) {
        if (n < 0 || n > remaining()) throw OVError::truncated();
        ByteView v = data_.subspan(static_cast<std::size_t>(offset_), static_cast<std::size_t>(n));
        offset_ += n;
        return v;
    }
    // Everything left (possibly nothing); never fails.
    Bytes rest() { return bytes(remaining()); }
    ByteView restView() { return view(remaining()); }

private:
    // Byte by byte, most significant first: with too few bytes left, those there are consumed
    // before truncated is thrown.
    std::uint64_t get(int n) {
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 8) | u8();
        return v;
    }

    ByteView data_;
    std::ptrdiff_t offset_ = 0;
};

} // namespace ov
