// The bound on macro expansion, fed any text: it must answer without a
// crash, an overrun or a hang (libFuzzer's -timeout), and its answers must
// hang together: a text within a limit is within every larger one, with
// the same count, and a verdict other than WITHIN names a macro the text
// holds. The small limit makes the fuzzer reach the refusals with short
// inputs.
#include "kelvo/glsl_macro_bound.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    kelvo::MacroBoundLimits small;
    small.max_expanded_bytes = 4096;
    small.max_depth = 8;
    const kelvo::MacroBound a = kelvo::bound_macro_expansion(text, small);
    const kelvo::MacroBound b = kelvo::bound_macro_expansion(text);
    if (a.verdict == kelvo::MacroBound::WITHIN) {
        if (a.expanded_bytes > small.max_expanded_bytes) {
            fprintf(stderr, "fuzz_macro_bound: within, but %llu bytes\n",
                    static_cast<unsigned long long>(a.expanded_bytes));
            abort();
        }
        if (b.verdict != kelvo::MacroBound::WITHIN || b.expanded_bytes != a.expanded_bytes) {
            fprintf(stderr, "fuzz_macro_bound: within a small limit (%llu bytes) but not the same within the default "
                            "one (verdict %d, %llu bytes)\n",
                    static_cast<unsigned long long>(a.expanded_bytes), static_cast<int>(b.verdict),
                    static_cast<unsigned long long>(b.expanded_bytes));
            abort();
        }
    }
    for (const kelvo::MacroBound* bound : { &a, &b }) {
        if (bound->verdict != kelvo::MacroBound::WITHIN &&
            (bound->macro.empty() || text.find(bound->macro) == std::string::npos)) {
            fprintf(stderr, "fuzz_macro_bound: verdict %d names \"%s\", which the text does not hold\n",
                    static_cast<int>(bound->verdict), bound->macro.c_str());
            abort();
        }
    }
    return 0;
}
