/*
 * Supplies the effect's snippet by calling read_file on each request.
 */
#include "kelvo/mirror_effect.h"

#include "kelvo/util.h"

namespace kelvo {

std::string MirrorEffect::output_fragment_shader()
{
    return read_file("mirror_effect.frag");
}

} // namespace kelvo
