/*
 * Prints a chain as a DOT digraph in one walk over its nodes: a box for the node, then the links
 * that leave it, so a link is written from its source side. Box names come from node addresses,
 * which lets an edge name a receiver whose own line comes later in the file. The labels on an edge
 * are worked out from the two nodes at its ends and then joined into one string. The chain is only
 * read, and the file is opened and closed within output_dot.
 */
#include "kelvo/graph_dump.h"

#include "kelvo/effect.h"
#include "kelvo/effect_chain.h"
#include "kelvo/image_format.h"
#include "kelvo/init.h"
#include "kelvo/log.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace kelvo {

namespace {

// A node's name in the graph dumps: unique per node for the file's life.
std::string node_dot_name(const Node* node)
{
    char buf[32];
    // The address is printed as a signed decimal; with the leading n and the terminator it fits
    // the 32 bytes even for a 64-bit long.
    snprintf(buf, sizeof(buf), "n%ld", static_cast<long>(reinterpret_cast<intptr_t>(node)));
    return buf;
}

// Inside a quoted DOT label a quote or backslash would end or bend the
// string; type names never hold one, but a dump must stay readable.
std::string dot_escape(const std::string& text)
{
    // Each quote or backslash gets a backslash in front and other characters pass unchanged, so
    // a"b becomes a\"b.
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

} // namespace

void output_dot(const EffectChain& chain, const char* filename)
{
    // This test comes before fopen, so with debugging off an existing file of that name is not
    // truncated.
    if (kelvo_debug_level != KELVO_DEBUG_ON) {
        return;
    }

    FILE* fp = fopen(filename, "w");
    if (fp == nullptr) {
        kelvo_log("%s %s", filename, strerror(errno));
        return;
    }

    fprintf(fp, "digraph G {\n");
    fprintf(fp, "  output [shape=box label=\"(output)\"];\n");
    const std::vector<Phase*>& phases = chain.get_phases();
    for (Node* node : chain.get_nodes()) {
        // A node may belong to several phases, or to none while the chain has no phases yet.
        // Indices are collected in ascending order, so in_phases[0] is the lowest one.
        std::vector<int> in_phases;
        for (size_t i = 0; i < phases.size(); ++i) {
            const std::vector<Node*>& effects = phases[i]->effects;
            if (std::find(effects.begin(), effects.end(), node) != effects.end()) {
                in_phases.push_back(static_cast<int>(i));
            }
        }

        // Coloured by its first phase, from Graphviz's eight-colour "accent8"
        // scheme (colours repeat after eight phases).
        std::string from_node_id = node_dot_name(node);
        std::string label = dot_escape(node->effect->effect_type_id());
        if (in_phases.empty()) {
            fprintf(fp, "  %s [label=\"%s\"];\n", from_node_id.c_str(), label.c_str());
        } else if (in_phases.size() == 1) {
            // Scheme colours count from 1, hence the added one: phase 0 gets colour 1, phase 7
            // gets 8, and phase 8 wraps round to 1.
            fprintf(fp, "  %s [label=\"%s\" style=\"filled\" fillcolor=\"/accent8/%d\"];\n", from_node_id.c_str(),
                    label.c_str(), (in_phases[0] % 8) + 1);
        } else {
            fprintf(fp, "  %s [label=\"%s [in multiple phases]\" style=\"filled\" fillcolor=\"/accent8/%d\"];\n",
                    from_node_id.c_str(), label.c_str(), (in_phases[0] % 8) + 1);
        }

        for (Node* receiver : node->outgoing_links) {
            output_dot_edge(fp, from_node_id, node_dot_name(receiver), get_labels_for_edge(node, receiver));
        }
        // A node without receivers feeds the output box. A disabled node without links gets no
        // edge and stands alone in the picture.
        if (node->outgoing_links.empty() && !node->disabled) {
            output_dot_edge(fp, from_node_id, "output", get_labels_for_edge(node, nullptr));
        }
    }
    fprintf(fp, "}\n");
    fclose(fp);
}

std::vector<std::string> get_labels_for_edge(const Node* from, const Node* to)
{
    std::vector<std::string> labels;

    // The bounce is a demand of the receiver, so the null that stands for the output box has to be
    // tested first. The resize below depends on the source alone and therefore shows on every edge
    // leaving it.
    if (to != nullptr && to->effect->needs_texture_bounce()) {
        labels.push_back("needs_bounce");
    }
    if (from->effect->changes_output_size()) {
        labels.push_back("resize");
    }

    // Only what differs from sRGB primaries, linear light and premultiplied
    // alpha is written.
    switch (from->output_color_space) {
    case COLORSPACE_INVALID:
        labels.push_back("spc[invalid]");
        break;
    case COLORSPACE_REC_601_525:
        labels.push_back("spc[rec601-525]");
        break;
    case COLORSPACE_REC_601_625:
        labels.push_back("spc[rec601-625]");
        break;
    default:
        break;
    }

    switch (from->output_gamma_curve) {
    case GAMMA_INVALID:
        labels.push_back("gamma[invalid]");
        break;
    case GAMMA_sRGB:
        labels.push_back("gamma[sRGB]");
        break;
    case GAMMA_REC_601: // and GAMMA_REC_709: the same value
        labels.push_back("gamma[rec601/709]");
        break;
    case GAMMA_PQ:
        labels.push_back("gamma[PQ]");
        break;
    case GAMMA_HLG:
        labels.push_back("gamma[HLG]");
        break;
    case GAMMA_LINEAR_ABSOLUTE:
        labels.push_back("gamma[linear-absolute]");
        break;
    default:
        break;
    }

    // Premultiplied alpha falls to the default and adds nothing, while blank alpha is labelled
    // although it needs no conversion of its own.
    switch (from->output_alpha_type) {
    case ALPHA_INVALID:
        labels.push_back("alpha[invalid]");
        break;
    case ALPHA_BLANK:
        labels.push_back("alpha[blank]");
        break;
    case ALPHA_POSTMULTIPLIED:
        labels.push_back("alpha[postmult]");
        break;
    default:
        break;
    }

    return labels;
}

void output_dot_edge(FILE* fp, const std::string& from_node_id, const std::string& to_node_id,
                     const std::vector<std::string>& labels)
{
    // An edge without labels gets no label attribute at all, and returning here also guarantees
    // that labels[0] exists below.
    if (labels.empty()) {
        fprintf(fp, "  %s -> %s;\n", from_node_id.c_str(), to_node_id.c_str());
        return;
    }
    std::string joined = labels[0];
    for (size_t i = 1; i < labels.size(); ++i) {
        joined += ", " + labels[i];
    }
    // The text goes between the quotes without dot_escape; the labels built by get_labels_for_edge
    // hold no quote or backslash.
    fprintf(fp, "  %s -> %s [label=\"%s\"];\n", from_node_id.c_str(), to_node_id.c_str(), joined.c_str());
}

} // namespace kelvo
