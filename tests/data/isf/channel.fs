/*{
    "DESCRIPTION": "One channel of its input as grey",
    "INPUTS": [
        { "NAME": "inputImage", "TYPE": "image" },
        { "NAME": "mode", "TYPE": "long", "VALUES": [ 0, 1, 2 ], "LABELS": [ "Red", "Green", "Blue" ], "DEFAULT": 2 }
    ]
}*/
void main()
{
    vec4 c = IMG_THIS_PIXEL(inputImage);
    float v = mode == 0 ? c.r : (mode == 1 ? c.g : c.b);
    gl_FragColor = vec4(v, v, v, 1.0);
}
