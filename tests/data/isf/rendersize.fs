/*{
    "DESCRIPTION": "The pixel coordinate over the render size, as red and green",
    "INPUTS": []
}*/
void main()
{
    vec2 p = gl_FragCoord.xy / RENDERSIZE;
    gl_FragColor = vec4(p, RENDERSIZE.x / 100.0, 1.0);
}
