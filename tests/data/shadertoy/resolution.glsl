// The resolution itself, in hundreds of pixels.
void mainImage(out vec4 fragColor, in vec2 fragCoord)
{
    fragColor = vec4(iResolution.x / 100.0, iResolution.y / 100.0, iResolution.z, 1.0);
}
