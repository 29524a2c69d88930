// The capability report: what the first worker's GL context offers, written
// to the log once at start-up in a fixed layout that hosts and their support
// staff read. GL context current for every function here.
#ifndef QEL_CAPABILITY_REPORT_H
#define QEL_CAPABILITY_REPORT_H

#include <string>

// Writes the whole report (renderer, version, the limits in groups, the
// extension list) and returns GL_MAX_TEXTURE_SIZE as reported.
int WriteCapabilityReport();

// Logs one report line "    <label>: <value>" for the first integer
// glGetIntegerv gives for pname (-1 when GL does not answer, after the GL
// error check) and returns that value.
int ReportCapabilityInteger(const char* label, unsigned pname);

// True when name occurs as a substring of GL_EXTENSIONS.
bool extensionEnabled(const std::string& name);

#endif
