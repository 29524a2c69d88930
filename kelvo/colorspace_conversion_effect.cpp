#include "kelvo/colorspace_conversion_effect.h"

#include "kelvo/log.h"
#include "kelvo/util.h"

#include <Eigen/LU>

#include <limits>

namespace kelvo {

namespace {

// Follows the conversion_matrix constant that output_fragment_shader() puts
// in front of it.
const char colorspace_conversion_frag[] = R"GLSL(
 
 vec4 FUNCNAME(vec2 tc) {
 vec4 x = INPUT(tc);
 x.rgb = PREFIX(conversion_matrix) * x.rgb; 
 return x; 
 }
)GLSL";

// Refuses an unknown space at compile time: the phase then gets no program,
// which the chain already handles as a failed compile.
const char colorspace_conversion_unknown_space_frag[] = R"GLSL(
#error ColorspaceConversionEffect: unknown colour space
)GLSL";

struct Chromaticity {
    double x, y;
};

struct Primaries {
    Chromaticity red, green, blue;
};

// CIE 1931 chromaticities: IEC 61966-2-1 (the same as ITU-R BT.709), ITU-R
// BT.601 525-line (SMPTE C) and 625-line (EBU), ITU-R BT.2020.
const Primaries srgb_primaries = { { 0.64, 0.33 }, { 0.30, 0.60 }, { 0.15, 0.06 } };
const Primaries rec_601_525_primaries = { { 0.63, 0.34 }, { 0.31, 0.595 }, { 0.155, 0.07 } };
const Primaries rec_601_625_primaries = { { 0.64, 0.33 }, { 0.29, 0.60 }, { 0.15, 0.06 } };
const Primaries rec_2020_primaries = { { 0.708, 0.292 }, { 0.170, 0.797 }, { 0.131, 0.046 } };

// D65 (x = 0.3127, y = 0.3290) as XYZ with Y = 1: the white of every space.
const double d65_x = 0.3127;
const double d65_y = 0.3290;

bool is_known_space(int space)
{
    return space >= COLORSPACE_sRGB && space <= COLORSPACE_REC_2020;
}

// XYZ of a primary scaled to Y = 1.
Eigen::Vector3d xyz_of(const Chromaticity& c)
{
    return Eigen::Vector3d(c.x / c.y, 1.0, ((1.0 - c.x) - c.y) / c.y);
}

} // namespace

ColorspaceConversionEffect::ColorspaceConversionEffect()
    : source_space(COLORSPACE_sRGB), destination_space(COLORSPACE_sRGB)
{
    register_int("source_space", &source_space);
    register_int("destination_space", &destination_space);
}

Eigen::Matrix3d ColorspaceConversionEffect::get_xyz_matrix(Colorspace space)
{
    const Primaries* primaries = nullptr;
    switch (space) {
    case COLORSPACE_XYZ:
        return Eigen::Matrix3d::Identity();
    case COLORSPACE_sRGB:
        primaries = &srgb_primaries;
        break;
    case COLORSPACE_REC_601_525:
        primaries = &rec_601_525_primaries;
        break;
    case COLORSPACE_REC_601_625:
        primaries = &rec_601_625_primaries;
        break;
    case COLORSPACE_REC_2020:
        primaries = &rec_2020_primaries;
        break;
    default:
        kelvo_log("get_xyz_matrix: %d is not a colour space (0 to 4)\n", static_cast<int>(space));
        return Eigen::Matrix3d::Constant(std::numeric_limits<double>::quiet_NaN());
    }

    Eigen::Matrix3d m;
    m.col(0) = xyz_of(primaries->red);
    m.col(1) = xyz_of(primaries->green);
    m.col(2) = xyz_of(primaries->blue);

    // Scale each primary so that R = G = B = 1 lands on the white point.
    const Eigen::Vector3d white(d65_x / d65_y, 1.0, ((1.0 - d65_x) - d65_y) / d65_y);
    const Eigen::Vector3d scale = m.inverse() * white;
    return m * scale.asDiagonal();
}

std::string ColorspaceConversionEffect::output_fragment_shader()
{
    if (!is_known_space(source_space) || !is_known_space(destination_space)) {
        kelvo_log("ColorspaceConversionEffect: source_space %d, destination_space %d: not both colour spaces "
                  "(0 to 4); no program\n",
                  source_space, destination_space);
        return colorspace_conversion_unknown_space_frag;
    }
    const Eigen::Matrix3d source_to_xyz = get_xyz_matrix(static_cast<Colorspace>(source_space));
    const Eigen::Matrix3d xyz_to_destination = get_xyz_matrix(static_cast<Colorspace>(destination_space)).inverse();
    const Eigen::Matrix3d conversion = xyz_to_destination * source_to_xyz;
    return output_glsl_mat3("PREFIX(conversion_matrix)", conversion) + colorspace_conversion_frag;
}

} // namespace kelvo
