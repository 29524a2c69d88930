// Drawing a finalised chain: sizes, texture units, one quad per phase. The
// only chain code that sets draw state.
// A stage of the unit kelvo/effect_chain: its messages name that unit, so
// that the chain's messages read alike whichever of its sources they come from.
#define KELVO_SOURCE_UNIT "kelvo/effect_chain"
#include "kelvo/effect_chain.h"

#include "kelvo/diagnostics.h"
#include "kelvo/effect_util.h"
#include "kelvo/log.h"
#include "kelvo/resource_pool.h"
#include "kelvo/uniform_table.h"

#include <cmath>
#include <map>
#include <set>
#include <string>

namespace kelvo {

namespace {

// The full-screen quad as a triangle strip; the same 32 bytes feed both the
// position and the texcoord attribute.
const float kQuad[] = {
    0.0f, 1.0f,
    0.0f, 0.0f,
    1.0f, 1.0f,
    1.0f, 0.0f,
};

// The pool's table for its own programs, GL's lookup for any other.
GLint uniform_location(GLuint program, const char* name)
{
    GLint location = -1;
    if (ResourcePool::cached_uniform_location(program, name, &location)) {
        return location;
    }
    // GL answers -1 for a name that is not an active uniform, and glUniform calls silently ignore
    // -1, so a shader without the name needs no special case.
    return glGetUniformLocation(program, name);
}

// The same for the quad's two vertex attributes.
GLint attribute_location(GLuint program, const char* name)
{
    GLint location = -1;
    if (find_attribute_in_table(program, name, &location)) {
        return location;
    }
    // Unlike a uniform location, -1 must not reach the vertex array calls; execute_phase tests for
    // it.
    return glGetAttribLocation(program, name);
}

} // namespace

// Runs the phases in the order construct_phase pushed them: a phase's inputs come before it and
// the output phase is last, so each texture is drawn before it is read. Returns false when the
// render is refused up front or when a phase could not get its texture or framebuffer.
bool EffectChain::render_to_fbo(GLuint dest_fbo, unsigned width, unsigned height)
{
    // finalized is set once every phase has a program, which lets execute_phase use
    // glsl_program_num without testing it.
    if (!finalized) {
        kelvo_log("EffectChain::render_to_fbo: the chain is not finalised; nothing drawn\n");
        return false;
    }
    // Must come before any phase runs: inform_input_sizes and find_output_size cast sources to
    // Input unchecked and treat a zero size as a fatal error.
    if (!check_input_sizes()) {
        return false;
    }

    // Passing 0 x 0 means the caller's current viewport. It is read here because intermediate
    // phases set their own viewport before the last phase needs this one.
    GLint viewport[4] = {0, 0, static_cast<GLint>(width), static_cast<GLint>(height)};
    if (width == 0 && height == 0) {
        glGetIntegerv(GL_VIEWPORT, viewport);
    }

    // Checked before any phase is drawn, so a refused render leaves no
    // half-done work and takes nothing from the pool.
    glBindFramebuffer(GL_FRAMEBUFFER, dest_fbo);
    check_error();
    GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        kelvo_log("EffectChain::render_to_fbo: framebuffer %u is not complete (status 0x%x); nothing drawn\n",
                  dest_fbo, status);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        check_error();
        return false;
    }

    // One check per group of state calls: each glGetError is a trip into
    // the driver, and the log needs only the group.
    glDisable(GL_BLEND);
    // Blending would mix the quad with old pixels, and a depth test could discard it. Nothing here
    // turns these states back on, so a host that needs them must set them again.
    glDisable(GL_DEPTH_TEST);
    glDepthMask(GL_FALSE);
    check_error();

    // Both maps are members that outlive the render. Their entries are reset below rather than
    // erased, so the next frame finds the same keys with texture 0 and flag false.
    std::map<Phase*, GLuint>& output_textures = render_output_textures;
    std::map<Phase*, bool>& generated_mipmaps = render_generated_mipmaps;
    bool ok = true;
    for (size_t i = 0; i < phases.size() && ok; ++i) {
        Phase* phase = phases[i];
        bool last_phase = (i == phases.size() - 1);
        // Intermediate phases have bound their own framebuffers since the completeness check, so
        // the destination is bound again.
        if (last_phase) {
            glBindFramebuffer(GL_FRAMEBUFFER, dest_fbo);
            glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
            check_error();
            // The last phase's target is the caller's viewport.
            phase->output_width = phase->virtual_output_width = static_cast<unsigned>(viewport[2]);
            phase->output_height = phase->virtual_output_height = static_cast<unsigned>(viewport[3]);
            // The size has to be set before execute_phase, which calls set_gl_state on the phase's
            // effects.
            if (dither_effect != nullptr) {
                KELVO_CHECK(dither_effect->set_int("output_width", viewport[2]));
                KELVO_CHECK(dither_effect->set_int("output_height", viewport[3]));
            }
        }
        // A failure ends the loop but not the method: the textures of phases already drawn still
        // go back to the pool below.
        ok = execute_phase(phase, last_phase, &output_textures, &generated_mipmaps);
    }

    // Only now: a texture may be read by any later phase.
    for (auto& entry : output_textures) {
        resource_pool->release_2d_texture(entry.second); // 0 is ignored
        entry.second = 0;
    }
    // A flag left true would make the next frame skip glGenerateMipmap and sample mipmap levels
    // that do not belong to its new image.
    for (auto& entry : generated_mipmaps) {
        entry.second = false;
    }

    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glUseProgram(0);
    glActiveTexture(GL_TEXTURE0);
    check_error();
    return ok;
}

// Turns bad host values into a logged refusal. The later stages check the same sizes with
// KELVO_CHECK, so this pass must cover every source node of every phase.
bool EffectChain::check_input_sizes()
{
    for (Phase* phase : phases) {
        for (Node* node : phase->effects) {
            if (node->effect->num_inputs() != 0) {
                continue;
            }
            Input* input = dynamic_cast<Input*>(node->effect);
            // This dynamic_cast is what makes the later static_cast to Input valid.
            if (input == nullptr) {
                kelvo_log("EffectChain::render_to_fbo: %s has no inputs but is no input; nothing drawn\n",
                          node->effect->effect_type_id().c_str());
                return false;
            }
            if (input->get_width() == 0 || input->get_height() == 0) {
                kelvo_log("EffectChain::render_to_fbo: input %s is %u x %u pixels; nothing drawn\n",
                          input->effect_type_id().c_str(), input->get_width(), input->get_height());
                return false;
            }
        }
    }
    // The size rules scale by the aspect ratio when candidate sizes differ.
    if (phases.size() > 1 && !(aspect_numerator > 0.0f && aspect_denominator > 0.0f &&
                               std::isfinite(aspect_numerator) && std::isfinite(aspect_denominator))) {
        // A one-phase chain skips the test because its size is the viewport and find_output_size
        // does not run. NaN fails the comparison with zero; infinity passes it, hence isfinite.
        kelvo_log("EffectChain::render_to_fbo: aspect %g:%g is not positive; nothing drawn\n", aspect_numerator,
                  aspect_denominator);
        return false;
    }
    return true;
}

// Draws one phase. Its input phases must have run in this render, since their textures and virtual
// sizes are read here. The texture made for an intermediate phase stays in output_textures for
// later readers, and render_to_fbo releases it.
bool EffectChain::execute_phase(Phase* phase, bool last_phase, std::map<Phase*, GLuint>* output_textures,
                                std::map<Phase*, bool>* generated_mipmaps)
{
    // Comes before find_output_size, because an effect that chooses its own output size may base
    // it on the input sizes it was told.
    inform_input_sizes(phase);

    if (!last_phase) {
        find_output_size(phase);
        GLuint texture =
            resource_pool->create_2d_texture(GLint(intermediate_format), phase->output_width, phase->output_height);
        if (texture == 0) {
            kelvo_log("EffectChain::render_to_fbo: no %u x %u texture for a phase; render abandoned\n",
                      phase->output_width, phase->output_height);
            return false;
        }
        (*output_textures)[phase] = texture;
    }

    // glUniform calls write to the program in use, so it is made current before any sampler or
    // effect is set up.
    GLuint program = phase->glsl_program_num;
    glUseProgram(program);
    check_error();

    // Input phases take texture units 0 to n-1, and the effects' own textures follow. With two
    // input phases, units 0 and 1 are used here and the first source texture gets unit 2.
    for (size_t i = 0; i < phase->inputs.size(); ++i) {
        Phase* input = phase->inputs[i];
        glActiveTexture(GL_TEXTURE0 + i);
        input->output_node->bound_sampler_num = static_cast<int>(i);
        glBindTexture(GL_TEXTURE_2D, (*output_textures)[input]);
        // Several phases may read one output, but its mipmaps are built at most once per render.
        // The call acts on the texture bound just above.
        if (phase->input_needs_mipmaps && !(*generated_mipmaps)[input]) {
            glGenerateMipmap(GL_TEXTURE_2D);
            (*generated_mipmaps)[input] = true;
        }
        setup_rtt_sampler(program, static_cast<int>(i), phase->effect_ids[input->output_node],
                          phase->input_needs_mipmaps);
    }

    GLuint fbo = 0;
    if (!last_phase) {
        fbo = resource_pool->create_fbo((*output_textures)[phase]);
        // The texture is already in output_textures, so returning here still lets render_to_fbo
        // release it.
        if (fbo == 0) {
            kelvo_log("EffectChain::render_to_fbo: no framebuffer for a %u x %u phase; render abandoned\n",
                      phase->output_width, phase->output_height);
            glUseProgram(0);
            return false;
        }
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glViewport(0, 0, phase->output_width, phase->output_height);
        check_error();
    }

    // Each set_gl_state call may advance this counter, so the next effect starts at the first free
    // unit.
    unsigned sampler_num = phase->inputs.size();
    for (Node* node : phase->effects) {
        unsigned old_sampler_num = sampler_num;
        node->effect->set_gl_state(program, phase->effect_ids[node], &sampler_num);
        check_error();
        if (node->effect->is_single_texture()) {
            // The unit recorded below is the counter's value before the call, which identifies the
            // texture only if exactly one unit was taken.
            KELVO_CHECK(sampler_num - old_sampler_num == 1);
            node->bound_sampler_num = static_cast<int>(old_sampler_num);
        } else {
            node->bound_sampler_num = -1;
        }
    }

    // One buffer per context for every phase and frame; both attributes
    // read the same four corners.
    const GLint attributes[2] = { attribute_location(program, "position"), attribute_location(program, "texcoord") };
    glBindBuffer(GL_ARRAY_BUFFER, resource_pool->quad_vertex_buffer(kQuad, sizeof(kQuad)));
    for (GLint attribute : attributes) {
        // A shader that does not use the attribute yields -1; cast to GLuint that would be a huge,
        // invalid index.
        if (attribute != -1) {
            glEnableVertexAttribArray(GLuint(attribute));
            glVertexAttribPointer(GLuint(attribute), 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        }
    }
    // glVertexAttribPointer has already stored the buffer with each attribute, so the draw still
    // finds it after this unbinding.
    glBindBuffer(GL_ARRAY_BUFFER, 0);

    // The fragment's coordinate is gl_FragCoord / iResolution, so it must be
    // the size of the target being drawn; the chain's aspect values would
    // stretch or crop every phase whose size differs from them.
    glUniform2f(uniform_location(program, "iResolution"), static_cast<float>(phase->output_width),
                static_cast<float>(phase->output_height));

    // Four strip vertices make two triangles, (0,1) (0,0) (1,1) and (0,0) (1,1) (1,0), which
    // together cover the whole viewport.
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    check_error();

    for (GLint attribute : attributes) {
        if (attribute != -1) {
            glDisableVertexAttribArray(GLuint(attribute));
        }
    }

    glUseProgram(0);

    // Runs after the draw, since whatever the effects set up must hold until then.
    for (Node* node : phase->effects) {
        node->effect->clear_gl_state();
    }

    if (!last_phase) {
        resource_pool->release_fbo(fbo);
        check_error();
    }
    return true;
}

// Expects the texture to be bound on the given unit and the program to be in use: glTexParameteri
// acts on the bound texture and glUniform1i on the current program.
void EffectChain::setup_rtt_sampler(GLuint glsl_program_num, int sampler_num, const std::string& effect_id,
                                    bool use_mipmaps)
{
    glActiveTexture(GL_TEXTURE0 + sampler_num);
    // Filtering belongs to the texture, and its readers may differ in mipmap use, so it is set
    // again for each reading phase. GL's default minifying filter expects mipmaps and would leave
    // a texture without them incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, use_mipmaps ? GL_LINEAR_MIPMAP_NEAREST : GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // A sampler uniform takes the plain unit index, not the GL_TEXTURE0 enum.
    glUniform1i(get_uniform_location(glsl_program_num, "tex", effect_id), sampler_num);
    check_error();
}

// Passes sizes through the phase: sources first, then the outputs of input phases, then the
// remaining nodes from their links. It also tells each effect the size of each of its inputs.
void EffectChain::inform_input_sizes(Phase* phase)
{
    for (Node* node : phase->effects) {
        if (node->effect->num_inputs() == 0) {
            Input* input = static_cast<Input*>(node->effect);
            node->output_width = input->get_width();
            node->output_height = input->get_height();
            KELVO_CHECK(node->output_width != 0);
            KELVO_CHECK(node->output_height != 0);
        } else {
            // Clears the previous render's size; the last loop fills it in.
            node->output_width = node->output_height = 0;
        }
    }
    for (Phase* input : phase->inputs) {
        input->output_node->output_width = input->virtual_output_width;
        input->output_node->output_height = input->virtual_output_height;
        KELVO_CHECK(input->output_node->output_width != 0);
        KELVO_CHECK(input->output_node->output_height != 0);
    }
    // Relies on the topological order of phase->effects: a node's inputs have their sizes before
    // the node is reached.
    for (Node* node : phase->effects) {
        if (node->effect->num_inputs() == 0) {
            continue;
        }
        unsigned this_width = 0, this_height = 0;
        for (size_t i = 0; i < node->incoming_links.size(); ++i) {
            Node* input = node->incoming_links[i];
            node->effect->inform_input_size(i, input->output_width, input->output_height);
            if (i == 0) {
                this_width = input->output_width;
                this_height = input->output_height;
            } else if (input->output_width != this_width || input->output_height != this_height) {
                // Inputs of different sizes: the node has no single size.
                this_width = 0;
                this_height = 0;
            }
        }
        // Two 640 x 360 inputs give 640 x 360; 640 x 360 with 1280 x 720 gives 0 x 0. That zero
        // carries on to the nodes that read this one.
        node->output_width = this_width;
        node->output_height = this_height;
    }
}

// Sets the real and virtual size of an intermediate phase; inform_input_sizes must have run for
// it.
void EffectChain::find_output_size(Phase* phase)
{
    Node* output_node = phase->output_node;
    // construct_phase starts a new phase at such an effect, so it can only be a phase's output
    // node, and testing that node is enough.
    if (output_node->effect->changes_output_size()) {
        output_node->effect->get_output_size(&phase->output_width, &phase->output_height,
                                             &phase->virtual_output_width, &phase->virtual_output_height);
        return;
    }

    bool all_inputs_same_size = true;
    bool have_candidate = false;
    unsigned output_width = 0, output_height = 0;
    // The first size becomes the candidate and later ones are compared with it, so one mismatch is
    // enough to reach the aspect fit.
    auto add_candidate = [&](unsigned width, unsigned height) {
        if (!have_candidate) {
            output_width = width;
            output_height = height;
            have_candidate = true;
        } else if (width != output_width || height != output_height) {
            all_inputs_same_size = false;
        }
    };
    for (Phase* input : phase->inputs) {
        KELVO_CHECK(input->output_width != 0);
        KELVO_CHECK(input->output_height != 0);
        add_candidate(input->virtual_output_width, input->virtual_output_height);
    }
    for (Node* node : phase->effects) {
        if (node->effect->num_inputs() == 0) {
            Input* input = static_cast<Input*>(node->effect);
            add_candidate(input->get_width(), input->get_height());
        }
    }

    // An agreed size is kept even if its shape is not the chain's: a lone 720 x 576 source in a
    // 16:9 chain gives 720 x 576.
    if (all_inputs_same_size) {
        KELVO_CHECK(output_width != 0);
        KELVO_CHECK(output_height != 0);
    } else {
        // The smallest rectangle of the chain's aspect that holds them all.
        output_width = 0;
        output_height = 0;
        // Starting from 0 x 0, each rectangle can only enlarge the result. At 16:9, 640 x 360
        // stays as it is, then 720 x 576 becomes 1024 x 576, which is the final size.
        for (Phase* input : phase->inputs) {
            size_rectangle_to_fit(input->output_width, input->output_height, &output_width, &output_height);
        }
        for (Node* node : phase->effects) {
            if (node->effect->num_inputs() == 0) {
                Input* input = static_cast<Input*>(node->effect);
                size_rectangle_to_fit(input->get_width(), input->get_height(), &output_width, &output_height);
            }
        }
        KELVO_CHECK(output_width != 0);
        KELVO_CHECK(output_height != 0);
    }
    phase->output_width = phase->virtual_output_width = output_width;
    phase->output_height = phase->virtual_output_height = output_height;
}

void EffectChain::size_rectangle_to_fit(unsigned width, unsigned height, unsigned* output_width,
                                        unsigned* output_height)
{
    unsigned scaled_width, scaled_height;
    // Compares width/height with the aspect by cross-multiplying. A relatively wide input keeps
    // its width and gains height: 1280 x 536 at 16:9 becomes 1280 x 720.
    if (float(width) * aspect_denominator >= float(height) * aspect_numerator) {
        scaled_width = width;
        scaled_height = static_cast<unsigned>(lrintf(width * aspect_denominator / aspect_numerator));
    } else {
        scaled_width = static_cast<unsigned>(lrintf(height * aspect_numerator / aspect_denominator));
        scaled_height = height;
    }

    bool wider_but_lower = scaled_width > *output_width && scaled_height < *output_height;
    bool lower_but_wider = scaled_height > *output_height && scaled_width < *output_width;
    if (wider_but_lower || lower_but_wider) {
        // Rectangles of one aspect ratio cannot cross except by a rounding
        // step; input sizes come from the host, so take the union instead of
        // ending the process.
        *output_width = std::max(*output_width, scaled_width);
        *output_height = std::max(*output_height, scaled_height);
        return;
    }
    // A rectangle smaller than the running one changes nothing: after 1024 x 576, a 640 x 360
    // leaves it alone.
    if (scaled_width >= *output_width && scaled_height >= *output_height) {
        *output_width = scaled_width;
        *output_height = scaled_height;
    }
}

} // namespace kelvo
