// Maps the GLSL compiler's error messages about an assembled fragment program
// back to the snippet files it was assembled from, so that an author sees
// "<path>:<line>: <message>" in terms of the file they wrote rather than a
// line number of text they never see.
//
// The assembled text itself is left as the chain builds it; only the line
// where each snippet starts in it is needed. Pure functions apart from
// log_snippet_errors(); any thread.
#ifndef KELVO_GLSL_ERROR_MAP_H
#define KELVO_GLSL_ERROR_MAP_H

#include <string>
#include <vector>

namespace kelvo {

// One snippet file inside an assembled program: its first line is line
// first_line of the program (1-based, as the compiler counts), and it spans
// line_count lines.
//
// prefix and input_ids are the identifiers the assembly gave the snippet's
// own names: FUNCNAME became prefix, PREFIX(name) became prefix_name, and
// INPUT (one input) or INPUT1 to INPUTn stand for input_ids in input order.
// Messages name these the way the snippet wrote them; left empty, messages
// keep the assembled identifiers.
//
// text is the snippet as written, before the assembly rewrote its PREFIX()
// names: it places columns and tells what a snippet lacks. Left empty,
// columns stay the compiler's.
//
// origin_lines is set for a snippet translated from another form: for each
// line of text, its 1-based line in the file the user wrote, or 0 for a
// line the translation added. Messages then name the user's line, and the
// snippet's PREFIX(name) is spelt name, as that file writes it; an error in
// an added line is "<path>: in the text added for its form: <message>".
struct SnippetSource {
    unsigned first_line;
    unsigned line_count;
    std::string path;
    std::string prefix;
    std::vector<std::string> input_ids;
    std::string text;
    std::vector<unsigned> origin_lines = {};
};

// One line "<path>:<line>:<column>: <message>" for each error of
// compiler_log that falls inside one of the snippets, in the log's order,
// <line> counted within the snippet from 1. Understood forms: Mesa's
// "0:LINE(COL): error: ..." (and "... preprocessor error: ..."), giving the
// message "error: ...", and "ERROR: 0:LINE: ...", giving "error: ..." (this
// form has no column: "<path>:<line>: <message>"). The column is that of the
// name the message quotes in the snippet's line, else the compiler's (which
// counts the preprocessed line) moved by the line's indentation. In the message, whole
// identifiers that the assembly made are turned back into the snippet's
// spelling (eff1_gain into PREFIX(gain), eff1 into FUNCNAME, in0 into
// INPUT). Warnings, other forms and
// errors outside every snippet give nothing: the compiler's own log, shown
// beside these lines, still carries them.
std::vector<std::string> map_snippet_errors(const std::string& compiler_log,
                                            const std::vector<SnippetSource>& snippets);

// text with every whole identifier the assembly made for snippet turned
// back into the snippet's spelling, as in the messages above.
std::string in_snippet_spelling(const std::string& text, const SnippetSource& snippet);

// The number of lines text occupies when it is placed at the start of a line
// of a program: its line feeds, plus one for a last line without one.
unsigned count_snippet_lines(const std::string& text);

// Empty when the snippet's text defines vec4 FUNCNAME(vec2 tc); otherwise a
// line saying so, with the form the text looks like (a Shadertoy-style
// mainImage, a gl-transitions-style transition, a shader with its own main).
std::string missing_entry_point(const SnippetSource& snippet);

// What to log for one compiler log of a program holding these snippets,
// each entry one message: first "Shader compile log: " with the lines that
// map to no snippet (warnings, errors elsewhere), then the mapped errors,
// then, when the compile failed, missing_entry_point() of each snippet that
// lacks its function, in place of the compiler's lines about it.
std::vector<std::string> report_compiler_log(const std::string& compiler_log,
                                             const std::vector<SnippetSource>& snippets, bool failed);

// Logs each line of map_snippet_errors() through kelvo_log.
void log_snippet_errors(const std::string& compiler_log, const std::vector<SnippetSource>& snippets);

} // namespace kelvo

#endif
