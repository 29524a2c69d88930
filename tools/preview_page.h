// The page of qelfx --preview and its script, built into the program so
// that nothing is looked up on disk: plain HTML, a little CSS and a script
// without libraries. The script reads the state (/state, long-polled),
// builds one control per parameter, posts every change (/change), and shows
// the frame (/frame.png), a scrubber for streams and sequences, and the
// snippet with its compile errors at their lines.
#ifndef QELFX_TOOLS_PREVIEW_PAGE_H
#define QELFX_TOOLS_PREVIEW_PAGE_H

namespace qelfx {

extern const char kPreviewPage[];
extern const char kPreviewScript[];

} // namespace qelfx

#endif
