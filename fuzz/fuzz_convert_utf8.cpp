// ConvertUTF8toUTF32 on any bytes, into a target of any size, in both modes:
// it must never write at or beyond target_end (the target is allocated to
// exactly its size, so AddressSanitizer sees the first unit too many) and
// must agree with an independent decoder built from the Unicode table of
// well-formed byte sequences on every unit written and on the result.
//
// Input: one byte (bit 0: lenient; bits 1 to 7: target units, 127 meaning
// one unit per source byte), then the source bytes.
#include "host/ConvertUTF.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

enum Kind { ILL_FORMED, SCALAR, SURROGATE, ABOVE_UNICODE };

struct Sequence {
    Kind kind;
    int length;
    UTF32 code_point;
};

bool in(uint8_t byte, uint8_t low, uint8_t high)
{
    return byte >= low && byte <= high;
}

// One sequence at s (n >= 1 bytes available), by the table of well-formed
// UTF-8 byte sequences; surrogates and four-byte values above U+10FFFF are
// told apart instead of being ill-formed, since the converter writes U+FFFD
// for them.
Sequence decode_one(const uint8_t* s, size_t n)
{
    const uint8_t b0 = s[0];
    if (b0 < 0x80) {
        return {SCALAR, 1, b0};
    }
    if (in(b0, 0xC2, 0xDF)) {
        if (n >= 2 && in(s[1], 0x80, 0xBF)) {
            return {SCALAR, 2, UTF32(b0 & 0x1F) << 6 | (s[1] & 0x3F)};
        }
        return {ILL_FORMED, 0, 0};
    }
    if (in(b0, 0xE0, 0xEF)) {
        uint8_t low = b0 == 0xE0 ? 0xA0 : 0x80;
        if (n >= 3 && in(s[1], low, 0xBF) && in(s[2], 0x80, 0xBF)) {
            UTF32 cp = UTF32(b0 & 0x0F) << 12 | UTF32(s[1] & 0x3F) << 6 | (s[2] & 0x3F);
            return {cp >= 0xD800 && cp <= 0xDFFF ? SURROGATE : SCALAR, 3, cp};
        }
        return {ILL_FORMED, 0, 0};
    }
    if (in(b0, 0xF0, 0xF4)) {
        uint8_t low = b0 == 0xF0 ? 0x90 : 0x80;
        if (n >= 4 && in(s[1], low, 0xBF) && in(s[2], 0x80, 0xBF) && in(s[3], 0x80, 0xBF)) {
            UTF32 cp = UTF32(b0 & 0x07) << 18 | UTF32(s[1] & 0x3F) << 12 | UTF32(s[2] & 0x3F) << 6 |
                       (s[3] & 0x3F);
            return {cp > 0x10FFFF ? ABOVE_UNICODE : SCALAR, 4, cp};
        }
        return {ILL_FORMED, 0, 0};
    }
    return {ILL_FORMED, 0, 0};
}

// Trailing bytes a lead byte announces, from the lead's high bits.
size_t announced_trailing(uint8_t lead)
{
    if (lead < 0xC0) {
        return 0;
    }
    if (lead < 0xE0) {
        return 1;
    }
    if (lead < 0xF0) {
        return 2;
    }
    if (lead < 0xF8) {
        return 3;
    }
    return lead < 0xFC ? 4 : 5;
}

ConversionResult expected_conversion(const uint8_t* s, size_t n, size_t capacity, bool lenient,
                                     std::vector<UTF32>* out)
{
    ConversionResult result = conversionOK;
    size_t p = 0;
    while (p < n) {
        if (announced_trailing(s[p]) >= n - p) {
            return sourceExhausted;
        }
        Sequence seq = decode_one(s + p, n - p);
        if (seq.kind == ILL_FORMED) {
            return sourceIllegal;
        }
        if (out->size() == capacity) {
            return targetExhausted;
        }
        if (seq.kind == SURROGATE) {
            if (!lenient) {
                return sourceIllegal;
            }
            out->push_back(0xFFFD);
        } else if (seq.kind == ABOVE_UNICODE) {
            out->push_back(0xFFFD);
            result = sourceIllegal;
        } else {
            out->push_back(seq.code_point);
        }
        p += size_t(seq.length);
    }
    return result;
}

const UTF32 kUnwritten = 0xFFFFFFFF;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const bool lenient = (data[0] & 1) != 0;
    const size_t source_size = size - 1;
    size_t capacity = data[0] >> 1;
    if (capacity == 127) {
        capacity = source_size;
    }
    const uint8_t* source = data + 1;
    // Exactly the source's bytes and exactly capacity units: any access
    // beyond either is an overrun AddressSanitizer reports.
    std::unique_ptr<UTF8[]> source_copy(new UTF8[source_size]);
    std::copy(source, source + source_size, source_copy.get());
    std::unique_ptr<UTF32[]> target(new UTF32[capacity]);
    std::fill(target.get(), target.get() + capacity, kUnwritten);

    ConversionResult result =
        ConvertUTF8toUTF32(source_copy.get(), source_copy.get() + source_size, target.get(), target.get() + capacity,
                           lenient ? lenientConversion : strictConversion);

    std::vector<UTF32> expected;
    ConversionResult expected_result = expected_conversion(source, source_size, capacity, lenient, &expected);
    size_t written = 0;
    while (written < capacity && target[written] != kUnwritten) {
        ++written;
    }
    bool same = result == expected_result && written == expected.size();
    for (size_t i = 0; same && i < written; ++i) {
        same = target[i] == expected[i];
    }
    for (size_t i = written; same && i < capacity; ++i) {
        same = target[i] == kUnwritten; // written front to back, nothing after a gap
    }
    if (!same) {
        fprintf(stderr, "ConvertUTF8toUTF32 (%s, %zu bytes, %zu units): result %d, %zu units written; expected %d, %zu\n",
                lenient ? "lenient" : "strict", source_size, capacity, int(result), written, int(expected_result),
                expected.size());
        abort();
    }
    return 0;
}
