// The split of a finalised graph into phases, one program each.
// A stage of the unit kelvo/effect_chain: its messages name that unit, so
// that the chain's messages read alike whichever of its sources they come from.
#define KELVO_SOURCE_UNIT "kelvo/effect_chain"
#include "kelvo/effect_chain.h"

#include "kelvo/diagnostics.h"
#include "kelvo/glsl_program.h"
#include "kelvo/graph_dump.h"
#include "kelvo/log.h"

#include <algorithm>
#include <map>
#include <vector>

namespace kelvo {

void EffectChain::split_into_phases()
{
    std::map<Node*, Phase*> completed_effects;
    construct_phase(find_output_node(), &completed_effects);
    kelvo::output_dot(*this, "step19-split-to-phases.dot");

    // A phase without a program would draw nothing sensible while the render
    // reported success, so every phase must have one, not only the first.
    bool all_compiled = true;
    for (size_t i = 0; i < phases.size(); ++i) {
        if (phases[i]->glsl_program_num == 0) {
            kelvo_log("EffectChain::finalize: phase %u (output %s) has no program; chain not finalised\n",
                      static_cast<unsigned>(i), phases[i]->output_node->effect->effect_type_id().c_str());
            all_compiled = false;
        }
    }
    if (!all_compiled) {
        return;
    }
    KELVO_CHECK(phases[0]->inputs.empty());
    finalized = true;
}

Phase* EffectChain::construct_phase(Node* output, std::map<Node*, Phase*>* completed_effects)
{
    auto done = completed_effects->find(output);
    if (done != completed_effects->end()) {
        return done->second;
    }

    Phase* phase = new Phase;
    phase->output_node = output;
    phase->glsl_program_num = 0;
    phase->input_needs_mipmaps = false;
    phase->output_width = phase->output_height = 0;
    phase->virtual_output_width = phase->virtual_output_height = 0;

    std::vector<Node*> to_process;
    to_process.push_back(output);
    while (!to_process.empty()) {
        Node* node = to_process.back();
        to_process.pop_back();

        if (node->effect->num_inputs() != 0) {
            KELVO_CHECK(completed_effects->count(node) == 0);
        } else if (std::find(phase->effects.begin(), phase->effects.end(), node) != phase->effects.end()) {
            // A source reached along two paths is sampled once.
            continue;
        }
        phase->effects.push_back(node);

        std::vector<Node*> deps = node->incoming_links;
        KELVO_CHECK(node->effect->num_inputs() == deps.size());
        for (size_t i = 0; i < deps.size(); ++i) {
            bool start_new_phase = false;
            if (node->effect->needs_texture_bounce() && !deps[i]->effect->is_single_texture()) {
                start_new_phase = true;
            }
            if (deps[i]->outgoing_links.size() > 1) {
                if (deps[i]->effect->is_single_texture()) {
                    // Its texture can be sampled by every receiver directly,
                    // unless one of them must have it as a rendered texture.
                    KELVO_CHECK(deps[i]->effect->num_inputs() == 0);
                    for (Node* receiver : deps[i]->outgoing_links) {
                        if (receiver->effect->needs_texture_bounce()) {
                            start_new_phase = true;
                        }
                    }
                } else {
                    start_new_phase = true;
                }
            }
            if (start_new_phase || deps[i]->effect->changes_output_size()) {
                phase->inputs.push_back(construct_phase(deps[i], completed_effects));
            } else {
                to_process.push_back(deps[i]);
            }
        }
    }
    KELVO_CHECK(!phase->effects.empty());

    std::sort(phase->inputs.begin(), phase->inputs.end());
    phase->inputs.erase(std::unique(phase->inputs.begin(), phase->inputs.end()), phase->inputs.end());

    phase->effects = topological_sort(phase->effects);

    for (Node* node : phase->effects) {
        phase->input_needs_mipmaps |= node->effect->needs_mipmaps();
    }
    for (Node* node : phase->effects) {
        if (node->effect->num_inputs() == 0) {
            KELVO_CHECK_SET_INT(node->effect->set_int("needs_mipmaps", phase->input_needs_mipmaps));
        }
    }

    compile_glsl_program(phase);

    KELVO_CHECK(completed_effects->count(output) == 0);
    (*completed_effects)[output] = phase;
    phases.push_back(phase);
    return phase;
}

void EffectChain::compile_glsl_program(Phase* phase)
{
    AssembledProgram program;
    if (!assemble_phase_program(phase, &program)) {
        phase->glsl_program_num = 0;
        return;
    }
    phase->glsl_program_num = compile_phase_program(resource_pool, program);
}

} // namespace kelvo
