// qelfx --preview: the run's frame on a local web page (preview_server.h),
// with one control per parameter (those the snippet declares, with their
// ranges, and those the command line gives), a frame scrubber for streams
// and sequences, and the snippet's compile errors at its lines. Every
// change of a control renders the frame again; every save of the snippet
// or an input builds the effect anew. Ends at Ctrl-C with exit 0. Main
// thread.
#ifndef QELFX_TOOLS_PREVIEW_H
#define QELFX_TOOLS_PREVIEW_H

#include "options.h"

namespace qelfx {

// The exit code: 0 at the interrupt, 1 when the page cannot be served.
int run_preview(Options options);

} // namespace qelfx

#endif
