// Byte views: a bounds-checked reader over a span. Every read goes through
// one check; a child view cannot read past its parent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvane {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

class ByteReader {
public:
    ByteReader() = default;
    explicit ByteReader(ByteSpan data) : data_(data) {}
    ByteReader(const uint8_t* data, size_t size) : data_(data, size) {}

    size_t remaining() const { return data_.size() - pos_; }
    bool empty() const { return remaining() == 0; }
    size_t position() const { return pos_; }
    const uint8_t* cursor() const { return data_.data() + pos_; }
    // What is left, as a span.
    ByteSpan rest() const { return data_.subspan(pos_); }

    // Takes n bytes as a sub-view; false (and nothing taken) when fewer remain.
    [[nodiscard]] bool take(size_t n, ByteSpan* out) {
        if (n > remaining()) return false;
        if (out) *out = data_.subspan(pos_, n);
        pos_ += n;
        return true;
    }
    [[nodiscard]] bool skip(size_t n) { return take(n, nullptr); }
    [[nodiscard]] bool u8(uint8_t* out) {
        ByteSpan b;
        if (!take(1, &b)) return false;
        *out = b[0];
        return true;
    }
    [[nodiscard]] bool peek(uint8_t* out) const {
        if (empty()) return false;
        *out = data_[pos_];
        return true;
    }

private:
    ByteSpan data_;
    size_t pos_ = 0;
};

}  // namespace corvane
