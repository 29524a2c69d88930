/*
 * Remembers the locations of a linked program's active uniforms and attributes, so that later
 * lookups by name need no GL query. Recording reads them from GL into a local table and files it
 * under context and program; the find functions scan that table, and forgetting erases it. One
 * mutex guards the map and stays locked during a scan, because another thread may replace or erase
 * the table meanwhile. A find function returning false means no table is filed, whereas true with
 * -1 means the name is known to be absent.
 */
#include "kelvo/uniform_table.h"

#include "kelvo/util.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kelvo {

namespace {

struct UniformLocation {
    std::string name; // as glGetUniformLocation takes it: arrays without "[0]"
    GLint location;
};
// Two lists, because uniform and attribute locations are numbered independently: the same name or
// number in one says nothing about the other.
struct ProgramTable {
    std::vector<UniformLocation> uniforms;
    std::vector<UniformLocation> attributes;
};
std::mutex uniform_tables_mutex;
// The context is part of the key because unrelated contexts hand out the same small program
// numbers. Access it, and any reference into it, only with uniform_tables_mutex held.
std::map<std::pair<void*, GLuint>, ProgramTable> uniform_tables;

// The active uniforms or attributes of program with a location (uniforms in
// blocks and built-in attributes have none), arrays under their base name.
template <class GetActive, class GetLocation>
std::vector<UniformLocation> read_active(GLuint program, GLenum count_query, GLenum longest_query,
                                         GetActive get_active, GetLocation get_location)
{
    std::vector<UniformLocation> table;
    GLint count = 0, longest = 0;
    glGetProgramiv(program, count_query, &count);
    glGetProgramiv(program, longest_query, &longest);
    // The lower bound keeps the buffer non-empty, and name.data() usable, when GL reports a
    // longest name of 0.
    std::vector<GLchar> name(size_t(std::max(longest, 1)) + 1);
    for (GLint i = 0; i < count; ++i) {
        GLsizei length = 0;
        GLint size = 0;
        GLenum type = 0;
        get_active(program, GLuint(i), GLsizei(name.size()), &length, &size, &type, name.data());
        std::string active(name.data(), size_t(std::max(length, 0)));
        // GL reports an array as "weights[0]", which is stored as "weights". Only the end is cut,
        // so "lights[0].color" keeps its index. The size test keeps the subtraction from wrapping
        // on short names.
        if (active.size() > 3 && active.compare(active.size() - 3, 3, "[0]") == 0) {
            active.erase(active.size() - 3);
        }
        const GLint location = get_location(program, active.c_str());
        if (location != -1) {
            table.push_back({ active, location });
        }
    }
    return table;
}

} // namespace

void record_uniform_table(void* context, GLuint program)
{
    ProgramTable table;
    table.uniforms = read_active(
        program, GL_ACTIVE_UNIFORMS, GL_ACTIVE_UNIFORM_MAX_LENGTH,
        [](GLuint p, GLuint i, GLsizei n, GLsizei* l, GLint* s, GLenum* t, GLchar* c) {
            glGetActiveUniform(p, i, n, l, s, t, c);
        },
        [](GLuint p, const GLchar* c) { return glGetUniformLocation(p, c); });
    table.attributes = read_active(
        program, GL_ACTIVE_ATTRIBUTES, GL_ACTIVE_ATTRIBUTE_MAX_LENGTH,
        [](GLuint p, GLuint i, GLsizei n, GLsizei* l, GLint* s, GLenum* t, GLchar* c) {
            glGetActiveAttrib(p, i, n, l, s, t, c);
        },
        [](GLuint p, const GLchar* c) { return glGetAttribLocation(p, c); });
    // Locked only after the GL queries are done, so that lookups on other threads do not wait for
    // them.
    std::lock_guard<std::mutex> lock(uniform_tables_mutex);
    uniform_tables[std::make_pair(context, program)] = std::move(table);
}

void forget_uniform_table(void* context, GLuint program)
{
    // GL may hand out the number of a deleted program again; a table left behind would then answer
    // with the old program's locations.
    std::lock_guard<std::mutex> lock(uniform_tables_mutex);
    uniform_tables.erase(std::make_pair(context, program));
}

bool find_uniform_in_table(GLuint program, const char* first, size_t first_length, const char* second,
                           size_t second_length, const char* third, size_t third_length, GLint* location)
{
    void* context = get_gl_context_identifier();
    std::lock_guard<std::mutex> lock(uniform_tables_mutex);
    auto table_it = uniform_tables.find(std::make_pair(context, program));
    if (table_it == uniform_tables.end()) {
        return false;
    }
    // The lengths exclude terminators: "blur", "_" and "radius" make 4 + 1 + 6 = 11. Comparing the
    // total first keeps the three memcmp calls inside the stored name and stops a mere prefix from
    // matching.
    const size_t length = first_length + second_length + third_length;
    for (const UniformLocation& uniform : table_it->second.uniforms) {
        const char* name = uniform.name.data();
        if (uniform.name.size() == length && memcmp(name, first, first_length) == 0 &&
            memcmp(name + first_length, second, second_length) == 0 &&
            memcmp(name + first_length + second_length, third, third_length) == 0) {
            *location = uniform.location;
            return true;
        }
    }
    *location = -1;
    return true;
}

bool find_attribute_in_table(GLuint program, const char* name, GLint* location)
{
    void* context = get_gl_context_identifier();
    std::lock_guard<std::mutex> lock(uniform_tables_mutex);
    auto table_it = uniform_tables.find(std::make_pair(context, program));
    if (table_it == uniform_tables.end()) {
        return false;
    }
    *location = -1;
    for (const UniformLocation& attribute : table_it->second.attributes) {
        if (attribute.name == name) {
            *location = attribute.location;
            break;
        }
    }
    return true;
}

} // namespace kelvo
