/*{
    "DESCRIPTION": "Black and white at a level of the red channel",
    "INPUTS": [
        { "NAME": "inputImage", "TYPE": "image" },
        { "NAME": "level", "TYPE": "float", "DEFAULT": 0.5, "MIN": 0.0, "MAX": 1.0 },
        { "NAME": "invert", "TYPE": "bool", "DEFAULT": true }
    ]
}*/
void main()
{
    float v = step(level, IMG_THIS_NORM_PIXEL(inputImage).r);
    if (invert)
        v = 1.0 - v;
    gl_FragColor = vec4(vec3(v), 1.0);
}
