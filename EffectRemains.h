// What an effect leaves behind on a GL context, and the freeing of it on the
// thread whose context holds it. The remains refer to nothing of the effect
// object that made them, so a worker may free them after the effect is gone.
#ifndef QEL_EFFECT_REMAINS_H
#define QEL_EFFECT_REMAINS_H

#include "FramesInFlight.h"
#include "OpenGLReadback.h"

#include <epoxy/gl.h>

#include <string>

namespace kelvo {
class EffectChain;
class Input;
class WebGLEsEffect;
class YCbCrEncoder;
} // namespace kelvo

// The graph (which owns the inputs and the shader effect once built) or,
// without one, the inputs and the shader effect, and the read-back (whose
// objects the read-back unit frees).
struct EffectRemains {
    kelvo::EffectChain* chain = nullptr;
    GLuint fbo = 0;
    FrameReadback readback;
    GLuint texture = 0;
    // The frames in flight's targets and the input textures their draws read.
    FlightSlots flight;
    int input_count = 0;
    kelvo::Input* inputs[6] = {};
    kelvo::WebGLEsEffect* shader_effect = nullptr;
    // A Y'CbCr output's encoder (its GL objects are the pool's).
    kelvo::YCbCrEncoder* encoder = nullptr;
    // The effect's snippet file, for messages about its destruction.
    std::string shader_path;
};

// Frees remains and their GL objects; on the thread whose context holds
// them (nothing of GL is called when no graph was built). Null does nothing.
void FreeEffectRemains(EffectRemains* remains);

#endif
