// iFrame and iTimeDelta as red and green.
void mainImage(out vec4 fragColor, in vec2 fragCoord)
{
    fragColor = vec4(float(iFrame) / 100.0, iTimeDelta, 0.0, 1.0);
}
