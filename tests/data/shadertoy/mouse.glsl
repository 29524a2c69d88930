// Bright where the pixel is closer to the mouse than 2.5 pixels.
void mainImage(out vec4 fragColor, in vec2 fragCoord)
{
    float near = step(length(fragCoord - iMouse.xy), 2.5);
    fragColor = vec4(near, iMouse.z / 10.0, 0.0, 1.0);
}
