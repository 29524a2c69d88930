// A checkerboard of 4-pixel squares, white in the lower left corner.
#define SQUARE 4.0

float checker(vec2 p)
{
    return 1.0 - mod(floor(p.x / SQUARE) + floor(p.y / SQUARE), 2.0);
}

void mainImage(out vec4 fragColor, in vec2 fragCoord)
{
    fragColor = vec4(vec3(checker(fragCoord)), 1.0);
}
