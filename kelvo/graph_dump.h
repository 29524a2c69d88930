// Graphviz dumps of a chain's graph with every node's format and phase, for
// debugging the finalisation (which writes one at each of its stages).
// Read-only, no GL; on the chain's thread.
#ifndef KELVO_GRAPH_DUMP_H
#define KELVO_GRAPH_DUMP_H

#include <cstdio>
#include <string>
#include <vector>

namespace kelvo {

class EffectChain;
struct Node;

// Writes the chain as a DOT file, only at KELVO_DEBUG_ON; a file that cannot
// be opened is logged and skipped.
void output_dot(const EffectChain& chain, const char* filename);

// Labels of the edge from from to to (null: the edge to the output box):
// what differs from sRGB primaries, linear light and premultiplied alpha,
// after "needs_bounce" and "resize".
std::vector<std::string> get_labels_for_edge(const Node* from, const Node* to);

// One edge line, the labels joined by ", ".
void output_dot_edge(FILE* fp, const std::string& from_node_id, const std::string& to_node_id,
                     const std::vector<std::string>& labels);

} // namespace kelvo

#endif
