/*{
    "DESCRIPTION": "The distance to a point as grey",
    "INPUTS": [
        { "NAME": "center", "TYPE": "point2D", "DEFAULT": [ 0.25, 0.75 ], "MIN": [ 0.0, 0.0 ], "MAX": [ 1.0, 1.0 ] }
    ]
}*/
void main()
{
    gl_FragColor = vec4(vec3(distance(isf_FragNormCoord, center)), 1.0);
}
