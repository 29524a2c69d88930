// Blends from the first input (mix 0) to the second (mix 1).
// Inputs: two RGBA images.
// The inputs carry postmultiplied alpha, so the blend runs on premultiplied
// values: a transparent pixel lends no colour to the result.
// @param float mix = 0.5 min 0 max 1 step 0.01 label "Mix"
vec4 FUNCNAME(vec2 tc)
{
    vec4 a = INPUT1(tc);
    vec4 b = INPUT2(tc);
    float t = clamp(PREFIX(mix), 0.0, 1.0);
    vec4 p = mix(vec4(a.rgb * a.a, a.a), vec4(b.rgb * b.a, b.a), t);
    return p.a > 0.0 ? vec4(p.rgb / p.a, p.a) : vec4(0.0);
}
