// Returns the input unchanged: with one RGBA input the output equals it.
vec4 FUNCNAME(vec2 tc) { return INPUT(tc); }
