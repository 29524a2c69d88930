/*{
    "DESCRIPTION": "Inverts the colour of its input",
    "CATEGORIES": [ "Color Effect" ],
    "INPUTS": [ { "NAME": "inputImage", "TYPE": "image" } ]
}*/
void main()
{
    vec4 c = IMG_THIS_PIXEL(inputImage);
    gl_FragColor = vec4(1.0 - c.rgb, c.a);
}
