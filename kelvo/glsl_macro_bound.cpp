#include "kelvo/glsl_macro_bound.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelvo {

namespace {

enum Kind : uint8_t { END, IDENT, NUMBER, PUNCT, PASTE };

struct Token {
    Kind kind = END;
    bool space_before = false;
    // First token of its line: a '#' there starts a directive.
    bool line_start = false;
    unsigned line = 0;
    std::string text;
};

bool is_punct(const Token& t, const char* text)
{
    return t.kind == PUNCT && t.text == text;
}

uint64_t sat_add(uint64_t a, uint64_t b)
{
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

uint64_t sat_mul(uint64_t a, uint64_t b)
{
    if (a == 0 || b == 0) {
        return 0;
    }
    return a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

// c + p * A: the size of a function-like macro's body, A being the size of
// the largest argument of the call. Outside every body p is 0.
struct Linear {
    uint64_t c = 0;
    uint64_t p = 0;
};

Linear add(Linear a, Linear b)
{
    return { sat_add(a.c, b.c), sat_add(a.p, b.p) };
}

Linear larger(Linear a, Linear b)
{
    return { std::max(a.c, b.c), std::max(a.p, b.p) };
}

// A body's size g with arguments of size a (itself linear in the caller's
// own argument size).
Linear apply(Linear g, Linear a)
{
    return { sat_add(g.c, sat_mul(g.p, a.c)), sat_mul(g.p, a.p) };
}

// Tokens of the text, with line continuations joined and comments dropped
// as the GLSL preprocessor does. Any byte that starts no identifier or
// number is a token of its own.
class Lexer {
public:
    explicit Lexer(const std::string& text)
    {
        clean_.reserve(text.size());
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\\') {
                size_t j = i + 1;
                if (j < text.size() && text[j] == '\r') {
                    ++j;
                }
                if (j < text.size() && text[j] == '\n') {
                    joins_.push_back(clean_.size());
                    i = j;
                    continue;
                }
            }
            clean_.push_back(text[i]);
        }
    }

    Token lex()
    {
        Token t;
        bool space = false;
        const size_t size = clean_.size();
        for (;;) {
            while (join_ < joins_.size() && joins_[join_] <= pos_) {
                ++line_;
                ++join_;
            }
            if (pos_ >= size) {
                t.kind = END;
                t.line = line_;
                t.line_start = true;
                return t;
            }
            const char c = clean_[pos_];
            if (c == '\n') {
                ++line_;
                line_start_ = true;
                space = true;
                ++pos_;
            } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
                space = true;
                ++pos_;
            } else if (c == '/' && pos_ + 1 < size && clean_[pos_ + 1] == '/') {
                while (pos_ < size && clean_[pos_] != '\n') {
                    ++pos_;
                }
                space = true;
            } else if (c == '/' && pos_ + 1 < size && clean_[pos_ + 1] == '*') {
                // A line feed inside a comment does not end a directive.
                pos_ += 2;
                while (pos_ < size && !(clean_[pos_] == '*' && pos_ + 1 < size && clean_[pos_ + 1] == '/')) {
                    line_ += clean_[pos_] == '\n' ? 1u : 0u;
                    ++pos_;
                }
                pos_ = std::min(size, pos_ + 2);
                space = true;
            } else {
                break;
            }
        }
        t.line = line_;
        t.line_start = line_start_;
        t.space_before = space;
        line_start_ = false;
        const size_t start = pos_;
        const char c = clean_[pos_];
        if (is_identifier_start(c)) {
            while (pos_ < size && is_identifier_char(clean_[pos_])) {
                ++pos_;
            }
            t.kind = IDENT;
        } else if (is_digit(c) || (c == '.' && pos_ + 1 < size && is_digit(clean_[pos_ + 1]))) {
            ++pos_;
            while (pos_ < size) {
                const char d = clean_[pos_];
                const char before = clean_[pos_ - 1];
                if ((d == '+' || d == '-') && (before == 'e' || before == 'E')) {
                    ++pos_;
                } else if (is_identifier_char(d) || d == '.') {
                    ++pos_;
                } else {
                    break;
                }
            }
            t.kind = NUMBER;
        } else if (c == '#' && pos_ + 1 < size && clean_[pos_ + 1] == '#') {
            pos_ += 2;
            t.kind = PASTE;
        } else {
            ++pos_;
            t.kind = PUNCT;
        }
        t.text.assign(clean_, start, pos_ - start);
        return t;
    }

private:
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
    static bool is_identifier_start(char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
    static bool is_identifier_char(char c) { return is_identifier_start(c) || is_digit(c); }

    std::string clean_;
    std::vector<size_t> joins_; // offsets in clean_ where a continuation was joined
    size_t join_ = 0;
    size_t pos_ = 0;
    unsigned line_ = 1;
    bool line_start_ = true;
};

class Source {
public:
    virtual ~Source() = default;
    virtual const Token& peek() = 0;
    virtual Token take() = 0;
};

// A macro body or the tokens of a directive.
class VectorSource : public Source {
public:
    explicit VectorSource(const std::vector<Token>& tokens) : tokens_(tokens) {}
    const Token& peek() override { return index_ < tokens_.size() ? tokens_[index_] : end_; }
    Token take() override { return index_ < tokens_.size() ? tokens_[index_++] : end_; }

private:
    const std::vector<Token>& tokens_;
    size_t index_ = 0;
    Token end_;
};

struct Definition {
    std::string name;
    bool function_like = false;
    std::vector<std::string> params;
    std::vector<Token> body;
    unsigned line = 0;
    // The body's size and whether its expansion may end in a name that
    // forms a call with what follows, valid while memo_generation matches.
    uint64_t memo_generation = 0;
    Linear memo_cost;
    bool memo_dangles = false;
};

using Definitions = std::vector<std::shared_ptr<Definition>>;

class Measurer {
public:
    Measurer(const MacroBoundLimits& limits, MacroBound* out) : limits_(limits), out_(out) {}

    void run(const std::string& text);
    // One directive line, '#' left out. Called while the text is read, also
    // between the arguments of a call.
    void directive(unsigned line, const std::vector<Token>& tokens);

private:
    struct Result {
        Linear cost;
        // For arguments: the sum of their sizes (cost is the largest).
        Linear sum;
        bool dangles = false;
        // Depth of the outermost expansion in progress that this result
        // met as a name it did not expand; SIZE_MAX when none. A result
        // that met one from outside its own expansion depends on its
        // context and is not memoised.
        size_t painted_depth = SIZE_MAX;
    };

    void top_level(Source& src);
    Result sequence(Source& src, const Definition* owner, bool in_arguments);
    Result invoke(const Token& name, Source& src, const Definition* owner);
    Result arguments(Source& src, const Definition* owner);
    Result measure(Definition& definition);
    Result any_call(Linear argument);
    Result any_object();
    void account(uint64_t bytes);
    bool step();
    void fail(MacroBound::Verdict verdict);

    MacroBoundLimits limits_;
    MacroBound* out_;
    std::unordered_map<std::string, Definitions> macros_;
    // Names whose expansion is in progress, with the depth they started at.
    std::unordered_map<std::string, size_t> active_;
    size_t depth_ = 0;
    // Argument lists in progress: what is measured inside one may be
    // dropped by a body that does not use its parameter.
    size_t argument_depth_ = 0;
    uint64_t generation_ = 1;
    uint64_t steps_ = 0;
    unsigned conditional_depth_ = 0;
    uint64_t total_ = 0;
    // What the measurements in progress outside every argument list have
    // counted so far: all of it ends up in total_, so once total_ and this
    // pass the limit the answer is known, long before a bomb's recursion
    // (one that cannot be memoised) returns.
    uint64_t pending_ = 0;
    bool failed_ = false;
    std::string use_macro_;
    unsigned use_line_ = 0;
};

// The text's tokens with its directives handed to the measurer as they pass.
class LexerSource : public Source {
public:
    LexerSource(Lexer& lexer, Measurer& measurer) : lexer_(lexer), measurer_(measurer) {}
    const Token& peek() override
    {
        fill();
        return current_;
    }
    Token take() override
    {
        fill();
        have_ = false;
        return std::move(current_);
    }

private:
    void fill()
    {
        if (have_) {
            return;
        }
        Token t = lexer_.lex();
        while (is_punct(t, "#") && t.line_start) {
            std::vector<Token> line;
            Token u = lexer_.lex();
            while (u.kind != END && !u.line_start) {
                line.push_back(std::move(u));
                u = lexer_.lex();
            }
            measurer_.directive(t.line, line);
            t = std::move(u);
        }
        current_ = std::move(t);
        have_ = true;
    }

    Lexer& lexer_;
    Measurer& measurer_;
    Token current_;
    bool have_ = false;
};

void Measurer::run(const std::string& text)
{
    Lexer lexer(text);
    LexerSource src(lexer, *this);
    top_level(src);
    out_->expanded_bytes = total_;
}

void Measurer::fail(MacroBound::Verdict verdict)
{
    if (failed_) {
        return;
    }
    failed_ = true;
    out_->verdict = verdict;
    out_->macro = use_macro_;
    out_->use_line = use_line_;
    auto it = macros_.find(use_macro_);
    out_->definition_line = it != macros_.end() && !it->second.empty() ? it->second.back()->line : 0;
    out_->expanded_bytes = total_;
}

bool Measurer::step()
{
    if (++steps_ > limits_.max_steps) {
        fail(MacroBound::TOO_COSTLY);
    }
    return !failed_;
}

void Measurer::account(uint64_t bytes)
{
    total_ = sat_add(total_, bytes);
    if (total_ > limits_.max_expanded_bytes) {
        fail(MacroBound::TOO_LARGE);
    }
}

void Measurer::directive(unsigned line, const std::vector<Token>& tokens)
{
    if (failed_ || tokens.empty() || tokens[0].kind != IDENT) {
        return;
    }
    const std::string& name = tokens[0].text;
    if (name == "define") {
        if (tokens.size() < 2 || tokens[1].kind != IDENT) {
            return; // the driver refuses it
        }
        auto definition = std::make_shared<Definition>();
        definition->name = tokens[1].text;
        definition->line = line;
        size_t i = 2;
        if (i < tokens.size() && is_punct(tokens[i], "(") && !tokens[i].space_before) {
            definition->function_like = true;
            ++i;
            bool closed = false;
            while (i < tokens.size()) {
                const Token& t = tokens[i++];
                if (is_punct(t, ")")) {
                    closed = true;
                    break;
                }
                if (t.kind == IDENT) {
                    definition->params.push_back(t.text);
                } else if (!is_punct(t, ",")) {
                    return; // not a parameter list the driver accepts
                }
            }
            if (!closed) {
                return;
            }
        }
        definition->body.assign(tokens.begin() + static_cast<std::ptrdiff_t>(i), tokens.end());
        Definitions& definitions = macros_[definition->name];
        // In a conditional the earlier definitions may be the ones that
        // hold: a use costs the largest of them all.
        if (conditional_depth_ == 0) {
            definitions.clear();
        }
        definitions.push_back(std::move(definition));
        ++generation_;
    } else if (name == "undef") {
        if (conditional_depth_ == 0 && tokens.size() >= 2) {
            macros_.erase(tokens[1].text);
            ++generation_;
        }
    } else if (name == "if" || name == "ifdef" || name == "ifndef") {
        ++conditional_depth_;
        if (name == "if") {
            std::vector<Token> condition(tokens.begin() + 1, tokens.end());
            VectorSource src(condition);
            top_level(src);
        }
    } else if (name == "elif") {
        std::vector<Token> condition(tokens.begin() + 1, tokens.end());
        VectorSource src(condition);
        top_level(src);
    } else if (name == "endif") {
        if (conditional_depth_ > 0) {
            --conditional_depth_;
        }
    }
}

void Measurer::top_level(Source& src)
{
    bool dangling = false;
    while (!failed_) {
        const Token& t = src.peek();
        if (t.kind == END) {
            break;
        }
        if (dangling && is_punct(t, "(")) {
            src.take();
            Result args = arguments(src, nullptr);
            Result call = any_call(args.cost);
            account(add(call.cost, args.sum).c);
            dangling = call.dangles;
            continue;
        }
        Token token = src.take();
        dangling = false;
        if (token.kind != IDENT) {
            continue;
        }
        auto it = macros_.find(token.text);
        if (it == macros_.end() || it->second.empty()) {
            continue;
        }
        use_macro_ = token.text;
        use_line_ = token.line;
        Result use = invoke(token, src, nullptr);
        account(use.cost.c);
        dangling = use.dangles;
    }
}

Measurer::Result Measurer::sequence(Source& src, const Definition* owner, bool in_arguments)
{
    Result r;
    int parens = 0;
    bool dangling = false;
    const bool counted = argument_depth_ == 0;
    uint64_t contributed = 0;
    auto met = [&r](const Result& inner) { r.painted_depth = std::min(r.painted_depth, inner.painted_depth); };
    auto grow = [&](Linear delta) {
        r.cost = add(r.cost, delta);
        if (counted) {
            contributed = sat_add(contributed, delta.c);
            pending_ = sat_add(pending_, delta.c);
            if (sat_add(total_, pending_) > limits_.max_expanded_bytes) {
                fail(MacroBound::TOO_LARGE);
            }
        }
    };
    while (!failed_) {
        const Token& t = src.peek();
        if (t.kind == END) {
            break;
        }
        if (in_arguments && parens == 0 && (is_punct(t, ",") || is_punct(t, ")"))) {
            break;
        }
        if (!step()) {
            break;
        }
        if (dangling && is_punct(t, "(")) {
            src.take();
            Result args = arguments(src, owner);
            Result call = any_call(args.cost);
            met(args);
            met(call);
            grow(add(call.cost, args.sum));
            dangling = call.dangles;
            continue;
        }
        Token token = src.take();
        dangling = false;
        if (token.kind == IDENT) {
            if (owner) {
                auto param = std::find(owner->params.begin(), owner->params.end(), token.text);
                if (param != owner->params.end()) {
                    // The argument may end in a function-like name.
                    grow(Linear{ 0, 1 });
                    dangling = true;
                    continue;
                }
            }
            auto it = macros_.find(token.text);
            if (it != macros_.end() && !it->second.empty()) {
                auto active = active_.find(token.text);
                if (active != active_.end()) {
                    r.painted_depth = std::min(r.painted_depth, active->second);
                    grow(Linear{ token.text.size() + 1, 0 });
                    continue;
                }
                Result use = invoke(token, src, owner);
                met(use);
                grow(use.cost);
                dangling = use.dangles;
                continue;
            }
        } else if (token.kind == PASTE) {
            // The pasted name may be any macro, and may be function-like.
            Result any = any_object();
            met(any);
            grow(add(any.cost, Linear{ 3, 0 }));
            dangling = true;
            continue;
        } else if (is_punct(token, "(")) {
            ++parens;
        } else if (is_punct(token, ")") && parens > 0) {
            --parens;
        }
        grow(Linear{ token.text.size() + 1, 0 });
    }
    // The caller counts the whole as its own part.
    pending_ -= std::min(pending_, contributed);
    r.dangles = dangling;
    return r;
}

Measurer::Result Measurer::invoke(const Token& name, Source& src, const Definition* owner)
{
    // A copy: a directive between the arguments may change the table.
    auto found = macros_.find(name.text);
    const Definitions definitions = found != macros_.end() ? found->second : Definitions();
    Result r;
    auto met = [&r](const Result& inner) { r.painted_depth = std::min(r.painted_depth, inner.painted_depth); };
    bool any_object_like = false;
    bool any_function_like = false;
    Linear object_cost;
    for (const std::shared_ptr<Definition>& definition : definitions) {
        if (definition->function_like) {
            any_function_like = true;
            continue;
        }
        any_object_like = true;
        Result body = measure(*definition);
        met(body);
        object_cost = larger(object_cost, body.cost);
        r.dangles = r.dangles || body.dangles;
    }
    Linear call_cost;
    if (any_function_like && !failed_) {
        if (is_punct(src.peek(), "(")) {
            src.take();
            Result args = arguments(src, owner);
            met(args);
            for (const std::shared_ptr<Definition>& definition : definitions) {
                if (!definition->function_like || failed_) {
                    continue;
                }
                Result body = measure(*definition);
                met(body);
                call_cost = larger(call_cost, apply(body.cost, args.cost));
                r.dangles = r.dangles || body.dangles;
            }
            if (any_object_like) {
                // The object-like expansion leaves the arguments as text.
                call_cost = add(call_cost, args.sum);
            }
        } else {
            // The name may meet its parenthesis in the rescan.
            r.dangles = true;
        }
    }
    // The name's own bytes, for a use that stays as it is, and one more for
    // the replacement, so that an empty expansion still counts.
    r.cost = add(add(object_cost, call_cost), Linear{ name.text.size() + 2, 0 });
    return r;
}

Measurer::Result Measurer::arguments(Source& src, const Definition* owner)
{
    Result r;
    if (depth_ >= limits_.max_depth) {
        fail(MacroBound::TOO_DEEP);
        return r;
    }
    ++depth_;
    ++argument_depth_;
    while (!failed_) {
        Result arg = sequence(src, owner, true);
        r.cost = larger(r.cost, arg.cost);
        r.sum = add(r.sum, arg.cost);
        r.painted_depth = std::min(r.painted_depth, arg.painted_depth);
        const Token& t = src.peek();
        if (is_punct(t, ",")) {
            src.take();
            continue;
        }
        if (is_punct(t, ")")) {
            src.take();
        }
        break;
    }
    --argument_depth_;
    --depth_;
    return r;
}

Measurer::Result Measurer::measure(Definition& definition)
{
    Result r;
    if (definition.memo_generation == generation_) {
        r.cost = definition.memo_cost;
        r.dangles = definition.memo_dangles;
        return r;
    }
    if (depth_ >= limits_.max_depth) {
        fail(MacroBound::TOO_DEEP);
        return r;
    }
    if (!step()) {
        return r;
    }
    const size_t my_depth = depth_;
    active_[definition.name] = my_depth;
    ++depth_;
    VectorSource body(definition.body);
    r = sequence(body, &definition, false);
    --depth_;
    active_.erase(definition.name);
    if (r.painted_depth >= my_depth) {
        // Every name it left unexpanded was its own or one of its own
        // expansions': the same wherever it is used.
        r.painted_depth = SIZE_MAX;
        if (!failed_) {
            definition.memo_generation = generation_;
            definition.memo_cost = r.cost;
            definition.memo_dangles = r.dangles;
        }
    }
    return r;
}

Measurer::Result Measurer::any_call(Linear argument)
{
    Result r;
    r.dangles = true;
    for (auto& entry : macros_) {
        if (active_.count(entry.first) != 0) {
            continue;
        }
        for (const std::shared_ptr<Definition>& definition : entry.second) {
            if (failed_ || !step()) {
                return r;
            }
            if (!definition->function_like) {
                continue;
            }
            Result body = measure(*definition);
            r.painted_depth = std::min(r.painted_depth, body.painted_depth);
            r.cost = larger(r.cost, apply(body.cost, argument));
        }
    }
    return r;
}

Measurer::Result Measurer::any_object()
{
    Result r;
    for (auto& entry : macros_) {
        if (active_.count(entry.first) != 0) {
            continue;
        }
        for (const std::shared_ptr<Definition>& definition : entry.second) {
            if (failed_ || !step()) {
                return r;
            }
            if (definition->function_like) {
                continue;
            }
            Result body = measure(*definition);
            r.painted_depth = std::min(r.painted_depth, body.painted_depth);
            r.cost = larger(r.cost, body.cost);
        }
    }
    return r;
}

} // namespace

MacroBound bound_macro_expansion(const std::string& text, const MacroBoundLimits& limits)
{
    MacroBound bound;
    Measurer measurer(limits, &bound);
    measurer.run(text);
    return bound;
}

} // namespace kelvo
