// iChannel0 with red and blue exchanged, read at level 0.
vec3 swap_red_blue(vec3 c)
{
    return c.bgr;
}

void mainImage(out vec4 fragColor, in vec2 fragCoord)
{
    vec2 uv = fragCoord / iResolution.xy;
    fragColor = vec4(swap_red_blue(textureLod(iChannel0, uv, 0.0).rgb), 1.0);
}
