// The fraction of iTime as red.
void mainImage(out vec4 fragColor, in vec2 fragCoord)
{
    fragColor = vec4(fract(iTime), 0.0, 0.0, 1.0);
}
