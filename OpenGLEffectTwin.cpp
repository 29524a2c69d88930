// The second graph of an effect whose frames in flight take the contexts row
// (FramesInFlight.h): the same recipe built again as an effect object of its
// own, so that its graph, inputs, read-back, encoder and frame slots live on
// the engine's second worker. What the host sets after InitEffect reaches it
// without a call of its own: the parameters are registered on this effect's
// values, and the inputs' pixels are taken over at each of its frames.
#include "OpenGLEffect.h"

#include "YCbCrDescription.h"
#include "kelvo/flat_input.h"
#include "kelvo/webgl_es_effect.h"
#include "kelvo/ycbcr_input.h"

int COpenGLEffect::FlightCount() const
{
    return flight.Count() + (twin ? twin->flight.Count() : 0);
}

bool COpenGLEffect::TakesTwoGraphs() const
{
    return flight.Depth() >= 2 && !twin_refused && FlightContextsChosen(contexts_win);
}

int COpenGLEffect::NextGraph()
{
    // The graph with fewer frames in flight; in turn when they have as many.
    const int on_first = flight.Count();
    const int on_second = twin ? twin->flight.Count() : 0;
    const int graph = on_first < on_second ? 0 : on_second < on_first ? 1 : next_graph;
    next_graph = 1 - graph;
    return graph;
}

COpenGLEffect* COpenGLEffect::MakeTwin()
{
    COpenGLEffect* made = new COpenGLEffect(nullptr, width, height, shader_path.c_str());
    made->AddRef();
    made->declared = declared;
    made->ApplyTranslation();
    // Registered on this effect's slots, kind by kind in the order of the
    // kinds' indices (float, int, vec2, vec3, vec4): a value set here is the
    // value both graphs draw with.
    for (int i = 0; i < float_count; ++i) {
        made->shader_effect->register_float(param_names[0][i], &float_values[i]);
    }
    for (int i = 0; i < int_count; ++i) {
        made->shader_effect->register_int(param_names[1][i], &int_values[i]);
    }
    for (int i = 0; i < vec2_count; ++i) {
        made->shader_effect->register_vec2(param_names[2][i], vec2_values[i]);
    }
    for (int i = 0; i < vec3_count; ++i) {
        made->shader_effect->register_vec3(param_names[3][i], vec3_values[i]);
    }
    for (int i = 0; i < vec4_count; ++i) {
        made->shader_effect->register_vec4(param_names[4][i], vec4_values[i]);
    }
    for (int i = 0; i < input_count; ++i) {
        kelvo::Input* input = inputs[i];
        if (input_described[i]) {
            made->AddInput(MakeDescribedYCbCrInput(input_descriptions[i]));
        } else if (input->effect_type_id() == "YCbCrInput") {
            made->AddInput(MakeHostYCbCrInput(input->get_width(), input->get_height()));
        } else {
            made->AddInput(MakeRGBAInput(input->get_width(), input->get_height(), input_rgba_format[i]));
        }
        made->input_described[i] = input_described[i];
        made->input_descriptions[i] = input_descriptions[i];
        made->input_rgba_format[i] = input_rgba_format[i];
        made->input_colour[i] = input_colour[i];
        made->input_coloured[i] = input_coloured[i];
    }
    made->output_colour = output_colour;
    made->output_coloured = output_coloured;
    made->linear_working_space = linear_working_space;
    made->output_rgba_format = output_rgba_format;
    made->output_ycbcr = output_ycbcr;
    made->output_description = output_description;
    made->flight.SetDepth(FramesInFlight::kMaxDepth);
    return made;
}

bool COpenGLEffect::InitializeTwin(kelvo::ResourcePool* pool)
{
    return twin && twin->Initialize(pool);
}

void COpenGLEffect::TwinFollowsInputs()
{
    for (int i = 0; i < input_count && i < twin->input_count; ++i) {
        if (kelvo::FlatInput* flat = FlatInputAt(i)) {
            if (kelvo::FlatInput* follower = twin->FlatInputAt(i)) {
                follower->follow_pixel_data(*flat);
            }
        } else if (kelvo::YCbCrInput* ycbcr = YCbCrInputAt(i)) {
            if (kelvo::YCbCrInput* follower = twin->YCbCrInputAt(i)) {
                follower->follow_pixel_data(*ycbcr);
            }
        }
    }
}
