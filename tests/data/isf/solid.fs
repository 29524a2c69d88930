/*{
    "DESCRIPTION": "Fills the frame with one colour",
    "CATEGORIES": [ "Generator" ],
    "INPUTS": [
        { "NAME": "fillColor", "TYPE": "color", "DEFAULT": [ 0.2, 0.4, 0.6, 1.0 ], "LABEL": "Fill" }
    ]
}*/
void main()
{
    gl_FragColor = fillColor;
}
