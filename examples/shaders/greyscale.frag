// Luma with the Rec. 709 weights of the sRGB primaries, taken from the
// gamma-encoded values the effect receives; alpha is kept.
vec4 FUNCNAME(vec2 tc)
{
    vec4 c = INPUT(tc);
    float y = dot(c.rgb, vec3(0.2126, 0.7152, 0.0722));
    return vec4(y, y, y, c.a);
}
