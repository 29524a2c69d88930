// UTF-8 to UTF-32 conversion for the bridge to the host's log.
#ifndef QEL_CONVERT_UTF_H
#define QEL_CONVERT_UTF_H

#include <cstdint>

typedef uint8_t UTF8;
typedef uint32_t UTF32;

enum ConversionResult {
    conversionOK = 0,
    sourceExhausted = 1, // the source ends inside a sequence
    targetExhausted = 2, // no room for the next code point
    sourceIllegal = 3,   // an ill-formed sequence, or a code point above U+10FFFF
};

enum ConversionFlags {
    strictConversion = 0,  // a surrogate code point is illegal
    lenientConversion = 1, // a surrogate code point becomes U+FFFD
};

// Converts [source_start, source_end) into code points written from
// target_start, never at or beyond target_end. Stops at the first sequence
// that is ill-formed (3), runs past source_end (1) or finds the target full
// (2), leaving what was converted before it. A code point above U+10FFFF is
// written as U+FFFD, the result becomes 3 and the conversion goes on.
ConversionResult ConvertUTF8toUTF32(const UTF8* source_start, const UTF8* source_end, UTF32* target_start,
                                    UTF32* target_end, ConversionFlags flags);

#endif
