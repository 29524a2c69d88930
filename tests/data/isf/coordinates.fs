/*{ "DESCRIPTION": "The normalised coordinate as red and green", "INPUTS": [] }*/
void main()
{
    gl_FragColor = vec4(isf_FragNormCoord.x, isf_FragNormCoord.y, 0.25, 1.0);
}
