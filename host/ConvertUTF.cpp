#include "host/ConvertUTF.h"

namespace {

// Trailing bytes announced by each lead byte. Leads 0x80 to 0xBF are
// continuation bytes and are refused by is_legal_utf8().
const unsigned char trailingBytesForUTF8[256] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5,
};

// Subtracted after accumulating a sequence of 1 to 6 bytes: removes the
// lead and continuation marker bits in one step.
const UTF32 offsetsFromUTF8[6] = { 0x00000000UL, 0x00003080UL, 0x000E2080UL,
                                   0x03C82080UL, 0xFA082080UL, 0x82082080UL };

const UTF32 kReplacementCharacter = 0x0000FFFD;
const UTF32 kMaxLegalUTF32 = 0x0010FFFF;
const UTF32 kSurrogateStart = 0xD800;
const UTF32 kSurrogateEnd = 0xDFFF;

// Well-formedness of one sequence of length bytes (lead included). Leaves
// surrogates and values above U+10FFFF to the caller, which decides by mode.
bool is_legal_utf8(const UTF8* source, int length)
{
    if (length > 4) {
        return false;
    }
    const UTF8 lead = source[0];
    if (lead > 0xF4) {
        return false;
    }
    if (length == 1) {
        // A continuation byte cannot start a sequence.
        return lead < 0x80;
    }
    if (lead < 0xC2) {
        // 0xC0 and 0xC1 could only encode ASCII: overlong.
        return false;
    }
    for (int i = 1; i < length; ++i) {
        if (source[i] < 0x80 || source[i] > 0xBF) {
            return false;
        }
    }
    // Overlong three- and four-byte forms.
    if (lead == 0xE0 && source[1] < 0xA0) {
        return false;
    }
    if (lead == 0xF0 && source[1] < 0x90) {
        return false;
    }
    return true;
}

} // namespace

ConversionResult ConvertUTF8toUTF32(const UTF8* source_start, const UTF8* source_end, UTF32* target_start,
                                    UTF32* target_end, ConversionFlags flags)
{
    ConversionResult result = conversionOK;
    const UTF8* source = source_start;
    UTF32* target = target_start;
    while (source < source_end) {
        const int extra_bytes = trailingBytesForUTF8[*source];
        if (extra_bytes >= source_end - source) {
            result = sourceExhausted;
            break;
        }
        if (!is_legal_utf8(source, extra_bytes + 1)) {
            result = sourceIllegal;
            break;
        }
        UTF32 ch = 0;
        for (int i = 0; i < extra_bytes; ++i) {
            ch += *source++;
            ch <<= 6;
        }
        ch += *source++;
        ch -= offsetsFromUTF8[extra_bytes];

        if (target >= target_end) {
            result = targetExhausted;
            break;
        }
        if (ch > kMaxLegalUTF32) {
            result = sourceIllegal;
            *target++ = kReplacementCharacter;
        } else if (ch >= kSurrogateStart && ch <= kSurrogateEnd) {
            if (flags == strictConversion) {
                result = sourceIllegal;
                break;
            }
            *target++ = kReplacementCharacter;
        } else {
            *target++ = ch;
        }
    }
    return result;
}
