/*{
    "DESCRIPTION": "Time and frame index as colour",
    "INPUTS": [],
    "PASSES": [ {} ]
}*/
void main()
{
    gl_FragColor = vec4(fract(TIME), float(FRAMEINDEX) / 255.0, TIMEDELTA, 1.0);
}
