// Adds the difference between a pixel and its four direct neighbours
// (a Laplacian), read through the effect's neighbour-offset table: entry 4
// is the pixel itself, 1 and 7 the pixels below and above, 3 and 5 the
// pixels to the left and right.
uniform vec2 PREFIX(offset)[9];

vec4 FUNCNAME(vec2 tc)
{
    vec4 c = INPUT(tc);
    vec3 edges = 4.0 * c.rgb
        - INPUT(tc + PREFIX(offset)[1]).rgb
        - INPUT(tc + PREFIX(offset)[3]).rgb
        - INPUT(tc + PREFIX(offset)[5]).rgb
        - INPUT(tc + PREFIX(offset)[7]).rgb;
    return vec4(clamp(c.rgb + edges, 0.0, 1.0), c.a);
}
