// The controls of the preview page: one per parameter, from what the
// snippet declares (kind, default, range, step, label, through the
// effect's parameter extension) and what the command line gives (whose
// value wins over a declared default), each with the widget that suits it:
// a slider for a float, a number or (from 0 to 1) a checkbox for an int, a
// point for a vec2, a colour picker for a vec3 or vec4 whose name or label
// says colour, else a slider per component. Main thread.
#ifndef QELFX_TOOLS_PREVIEW_CONTROLS_H
#define QELFX_TOOLS_PREVIEW_CONTROLS_H

#include "options.h"

#include <string>
#include <vector>

class IOpenGLEffect;

namespace qelfx {

struct Control {
    Param param; // its current value, as the effect gets it
    std::string label;
    std::string widget; // "slider", "number", "checkbox", "point", "colour", "sliders"
    float minimum[4] = {};
    float maximum[4] = {};
    float step[4] = {};
    bool declared = false;
};

// The controls for the parameters effect declares (not yet initialised)
// and the command line's options.params, in that order. A parameter
// present in previous keeps the value the page gave it there. Parameters
// holding the frame number or time get no control.
std::vector<Control> make_controls(IOpenGLEffect* effect, const Options& options,
                                   const std::vector<Control>& previous);

// values ("0.5" or "0.5,0.25,1") into the control's parameter, from now on
// constant; false when they are not the kind's count of numbers.
bool set_control(Control* control, const std::string& values);

// The controls as a JSON array.
std::string controls_json(const std::vector<Control>& controls);

} // namespace qelfx

#endif
