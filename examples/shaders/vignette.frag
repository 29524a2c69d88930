// Darkens towards the corners.
// strength 0 leaves the image alone, 1 makes the corners black.
// @param float strength = 0.5 min 0 max 1 step 0.01 label "Strength"
vec4 FUNCNAME(vec2 tc)
{
    vec4 c = INPUT(tc);
    vec2 d = tc - vec2(0.5);
    float falloff = 1.0 - PREFIX(strength) * clamp(2.0 * dot(d, d), 0.0, 1.0);
    return vec4(c.rgb * falloff, c.a);
}
