/*
 * Builds the list of controls from an effect and the options, takes edited values back into it and
 * writes it out as JSON. make_controls makes a whole new list each time and carries values over
 * from the list passed as previous, so the caller has to keep the old one until the new one is
 * ready. set_control then changes the parameter of one control, and controls_json reads the
 * result. No state is kept between calls; everything lives in the arguments.
 */
#include "preview_controls.h"

#include "QelOpenGLEffectParameters.h"
#include "preview_server.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace qelfx {
namespace {

// Indexed by Param::Kind in controls_json, so the order has to follow the enum's, and a new kind
// needs an entry here as well as in components.
const char* const kKindNames[] = { "float", "int", "vec2", "vec3", "vec4" };

int components(Param::Kind kind)
{
    return kind == Param::VEC2 ? 2 : kind == Param::VEC3 ? 3 : kind == Param::VEC4 ? 4 : 1;
}

// Looks for part of a word in any case: "colo" finds both spellings, so "baseColor" and "Colour 2"
// match.
bool says_colour(const std::string& text)
{
    std::string lower;
    for (char c : text) {
        lower += char(tolower(static_cast<unsigned char>(c)));
    }
    return lower.find("colo") != std::string::npos || lower.find("tint") != std::string::npos;
}

// A range for a parameter that declares none: 0 to 1 around values in it,
// else twice the value's size either way.
void guess_range(Control* c, const bool has_min, const bool has_max, const bool has_step)
{
    // Fills all four components whatever the kind; the unused ones are never sent to the page.
    for (int i = 0; i < 4; ++i) {
        const float v = c->param.values[i];
        // At least 1, so that a guessed range is never empty: 5 gives -10 to 10, and -0.2 gives -1
        // to 1.
        const float size = std::max(1.0f, 2.0f * std::fabs(v));
        if (!has_min) {
            c->minimum[i] = v >= 0 && v <= 1 ? 0.0f : -size;
        }
        if (!has_max) {
            c->maximum[i] = v >= 0 && v <= 1 ? 1.0f : size;
        }
        // Comes after the ends are settled, because a guessed step is a thousandth of the range:
        // 0.001 for 0 to 1, 0.02 for -10 to 10.
        if (!has_step) {
            c->step[i] = c->param.kind == Param::INT ? 1.0f : (c->maximum[i] - c->minimum[i]) / 1000.0f;
        }
    }
}

void choose_widget(Control* c)
{
    switch (c->param.kind) {
    case Param::FLOAT:
        c->widget = "slider";
        break;
    case Param::INT:
        // The declared test matters because guess_range can also give 0 to 1 to an int from the
        // command line; that one stays a number field, which can go beyond 1.
        c->widget = c->minimum[0] == 0 && c->maximum[0] == 1 && c->declared ? "checkbox" : "number";
        break;
    case Param::VEC2:
        c->widget = "point";
        break;
    default:
        c->widget = says_colour(c->param.name) || says_colour(c->label) ? "colour" : "sliders";
    }
}

// Replaces whatever the parameter held with a single key, so the value no longer changes from
// frame to frame. guess_range and controls_json read the evaluated values, not the keys, hence the
// evaluate at once.
void set_constant(Param* param, const float values[4])
{
    param->source = Param::VALUES;
    Param::Key key = { 0, { values[0], values[1], values[2], values[3] } };
    param->keys.assign(1, key);
    param->evaluate(0, 25.0);
}

// The pointer goes into the vector and holds only as long as that is not changed; null when no
// name matches.
const Control* find(const std::vector<Control>& controls, const std::string& name)
{
    for (const Control& c : controls) {
        if (c.param.name == name) {
            return &c;
        }
    }
    return nullptr;
}

Control declared_control(const QelDeclaredParameter& d)
{
    Control c;
    c.declared = true;
    c.param.kind = Param::Kind(d.kind);
    c.param.name = d.name ? d.name : "";
    // A null or empty label falls back to the name, so the page has something to show beside the
    // control.
    c.label = d.label && d.label[0] ? d.label : c.param.name;
    set_constant(&c.param, d.default_value);
    std::copy(d.minimum, d.minimum + 4, c.minimum);
    std::copy(d.maximum, d.maximum + 4, c.maximum);
    std::copy(d.step, d.step + 4, c.step);
    // Runs after the default is set, since the guesses start from it, and overwrites just the ends
    // and steps copied above that were not declared.
    guess_range(&c, d.has_minimum != 0, d.has_maximum != 0, d.has_step != 0);
    return c;
}

std::string numbers(const float* values, int count)
{
    std::string out = "[";
    for (int i = 0; i < count; ++i) {
        char text[32];
        // Seven digits hide the noise of float to double: 0.1f is printed as 0.1, not
        // 0.1000000015.
        snprintf(text, sizeof(text), "%.7g", double(values[i]));
        out += (i ? "," : "") + std::string(text);
    }
    return out + "]";
}

} // namespace

std::vector<Control> make_controls(IOpenGLEffect* effect, const Options& options,
                                   const std::vector<Control>& previous)
{
    std::vector<Control> controls;
    IOpenGLEffectParameters* declared = nullptr;
    // Without an effect, or with one that lacks the extension, the list comes from the command
    // line alone. A successful query hands over a reference, which is released after the loop.
    if (effect && effect->QueryInterface(IID_IOpenGLEffectParameters, reinterpret_cast<void**>(&declared)) == 0) {
        const int count = declared->GetDeclaredParameterCount();
        for (int i = 0; i < count; ++i) {
            QelDeclaredParameter d = {};
            d.size = sizeof(d);
            // The range check keeps the cast to Param::Kind and the later lookup in kKindNames
            // within bounds; an entry that fails it gets no control.
            if (declared->GetDeclaredParameter(i, &d) == 0 && d.kind >= 0 && d.kind <= Param::VEC4) {
                controls.push_back(declared_control(d));
            }
        }
        declared->Release();
    }
    for (const Param& param : options.params) {
        if (param.source != Param::VALUES) {
            continue;
        }
        auto known = std::find_if(controls.begin(), controls.end(),
                                  [&](const Control& c) { return c.param.name == param.name; });
        if (known != controls.end()) {
            // The command line's value over the declared default, in the
            // declared range; a kind that differs is the library's to refuse.
            known->param = param;
            continue;
        }
        Control c;
        c.param = param;
        c.label = param.name;
        guess_range(&c, false, false, false);
        controls.push_back(c);
    }
    for (Control& c : controls) {
        // Done last, so the page's value wins over both the default and the command line. The kind
        // must agree: when a float becomes a vec2 under the same name, the old value is dropped.
        const Control* before = find(previous, c.param.name);
        if (before && before->param.kind == c.param.kind) {
            c.param = before->param;
        }
        // Needs the final range and label, so it follows both loops.
        choose_widget(&c);
    }
    return controls;
}

bool set_control(Control* control, const std::string& values)
{
    // Parsed into a local array first, so that a bad text leaves the control as it was.
    float v[4] = {};
    const int count = components(control->param.kind);
    const char* at = values.c_str();
    for (int i = 0; i < count; ++i) {
        char* end = nullptr;
        v[i] = strtof(at, &end);
        // Refuses a missing number, "nan", "inf" and overflow such as 1e999, then checks the
        // separator: a comma between numbers, the end after the last. For a vec3, "1,2" fails at
        // the second number and "1,2,3,4" at the third.
        if (end == at || !std::isfinite(v[i]) || *end != (i + 1 == count ? '\0' : ',')) {
            return false;
        }
        // After the last number this points just past the terminator, but the loop ends before it
        // is read.
        at = end + 1;
    }
    set_constant(&control->param, v);
    return true;
}

std::string controls_json(const std::vector<Control>& controls)
{
    std::string out = "[";
    for (const Control& c : controls) {
        const int n = components(c.param.kind);
        float value[4];
        for (int i = 0; i < 4; ++i) {
            // An int's value is kept in int_value, so it is taken from there and not from values.
            value[i] = c.param.kind == Param::INT ? float(c.param.int_value) : c.param.values[i];
        }
        // The size is above 1 once an object follows the opening bracket, which is when a comma is
        // due. Name and label are free text and need json_string; kind and widget are fixed words
        // from this code.
        out += std::string(out.size() > 1 ? "," : "") + "{\"name\":" + json_string(c.param.name) +
               ",\"kind\":\"" + kKindNames[c.param.kind] + "\",\"label\":" + json_string(c.label) +
               ",\"widget\":\"" + c.widget + "\",\"value\":" + numbers(value, n) +
               ",\"min\":" + numbers(c.minimum, n) + ",\"max\":" + numbers(c.maximum, n) +
               ",\"step\":" + numbers(c.step, n) + "}";
    }
    return out + "]";
}

} // namespace qelfx
