// An upper bound on what the GLSL preprocessor makes of a text's macros,
// worked out before a driver sees the text: a few hundred bytes of doubling
// macros would otherwise make the driver's compiler allocate gigabytes. The
// text is not expanded; the size of every macro's expansion is measured with
// saturating arithmetic and memoised, so that measuring a bomb costs about
// as much as reading it.
//
// The bound is conservative where the preprocessor's outcome is not known
// here:
// - Conditionals are not evaluated (a driver predefines macros this unit
//   cannot know, such as one per extension): the text of every branch
//   counts, a #define inside a conditional adds a definition beside the
//   earlier ones (a use costs the largest), and an #undef inside one removes
//   nothing. Outside every conditional #define and #undef act as usual.
// - A function-like macro costs its body with each parameter as large as
//   the largest argument of the call.
// - Where the rescan may form a call the text does not spell out (a
//   function-like name without its parenthesis, a parameter followed by
//   one, a ## paste) the largest macro that could be called counts.
// - A name being expanded is not expanded again inside itself, as in every
//   C-style preprocessor.
// The size counted is the bytes the macros' expansions put in place of
// their uses, one separator per token, and one more per macro replaced, so
// that macros expanding to nothing still count. Text outside macro uses
// does not count (the file-size limit bounds it).
//
// Pure functions; any thread.
#ifndef KELVO_GLSL_MACRO_BOUND_H
#define KELVO_GLSL_MACRO_BOUND_H

#include <cstdint>
#include <string>

namespace kelvo {

struct MacroBoundLimits {
    // Bytes that all macro uses of one text may expand to together.
    uint64_t max_expanded_bytes = 4u * 1024u * 1024u;
    // Expansions in progress inside one another, arguments of nested calls
    // included.
    unsigned max_depth = 64;
    // Steps of the measurement itself; only texts built to defeat the
    // memoisation come near it.
    uint64_t max_steps = 64u * 1024u * 1024u;
};

struct MacroBound {
    enum Verdict {
        WITHIN,
        TOO_LARGE, // the expansions pass max_expanded_bytes
        TOO_DEEP,  // the expansions nest deeper than max_depth
        TOO_COSTLY // the measurement took more than max_steps
    };
    Verdict verdict = WITHIN;
    // For a verdict other than WITHIN: the macro whose use crossed the
    // limit, the 1-based line of that use and of the macro's (last)
    // definition, 0 when not known.
    std::string macro;
    unsigned use_line = 0;
    unsigned definition_line = 0;
    // The bound on the expanded bytes, saturated at UINT64_MAX; within the
    // limit for WITHIN, a lower bound of the excess otherwise.
    uint64_t expanded_bytes = 0;
};

// Measures text, which may hold any bytes.
MacroBound bound_macro_expansion(const std::string& text, const MacroBoundLimits& limits = MacroBoundLimits());

} // namespace kelvo

#endif
