// Leaves alpha 0, which Shadertoy does not show.
void mainImage(out vec4 fragColor, in vec2 fragCoord)
{
    fragColor = vec4(0.2, 0.4, 0.6, 0.0);
}
