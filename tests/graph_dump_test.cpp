// Graph dumps of the finalisation: written only at KELVO_DEBUG_ON, one file
// per stage under the library's fixed names, edge labels naming what differs
// from sRGB primaries, linear light and premultiplied alpha, phase colours
// after the split, and every file valid for Graphviz. Each test runs in a
// temporary working directory of its own.
#include "kelvo/effect_chain.h"
#include "kelvo/flat_input.h"
#include "kelvo/graph_dump.h"
#include "kelvo/image_format.h"
#include "kelvo/init.h"

#include "format_test_util.h"
#include "gl_test_util.h"

#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using formattest::FormatEffect;
using formattest::FormatInput;
using kelvo::Effect;
using kelvo::EffectChain;
using kelvo::Node;

// The format nearly every test here asks for as output. An sRGB input already matches it, so a
// chain such as HostShape needs no conversion at all, and an extra node or file in a dump comes
// from what the effect demands.
const kelvo::ImageFormat kSrgb = {kelvo::COLORSPACE_sRGB, kelvo::GAMMA_sRGB};

// Rebuilds the identifier a dump uses for a node: "n" followed by the node's address as a decimal
// number, so a node at 0x1000 is "n4096". Addresses change from run to run, so expected lines have
// to be computed from the live Node pointers and cannot be written as constants.
std::string node_name(const Node* node)
{
    return "n" + std::to_string(static_cast<long>(reinterpret_cast<intptr_t>(node)));
}

// A file that cannot be opened yields an empty string and no failure of its own. A missing dump
// therefore shows up in the caller, as a line that is not found.
std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The newlines are dropped, and one at the very end adds no empty element: "a\nb\n" gives two
// lines.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// The line that declares a node, or "" when there is none.
std::string node_line(const std::string& text, const Node* node)
{
    // The prefix runs from the indentation up to the label attribute. Edge lines go on with " -> "
    // after the name, so they cannot match, and neither can a longer identifier that starts with
    // the same digits.
    std::string prefix = "  " + node_name(node) + " [label=";
    for (const std::string& line : lines_of(text)) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            return line;
        }
    }
    return "";
}

// Compares whole lines, including indentation and semicolon. A label with one part too many or too
// few therefore fails, where a substring search could still succeed.
bool has_line(const std::string& text, const std::string& wanted)
{
    for (const std::string& line : lines_of(text)) {
        if (line == wanted) {
            return true;
        }
    }
    return false;
}

// Dumps go to the current directory under fixed names, and only if the global debug level allows
// it. Both are state shared by the whole process, so the fixture changes them in SetUp and puts
// them back in TearDown; without a directory per test, one test would count the files of another.
class GraphDumpTest : public ::testing::Test {
protected:
    // The old directory must be recorded before chdir, or TearDown could not return to it. A
    // failed ASSERT ends SetUp and skips the test body, but TearDown still runs.
    void SetUp() override
    {
        ASSERT_NE(getcwd(old_cwd, sizeof(old_cwd)), nullptr);
        // mkdtemp writes the generated name over the six X's, so this has to be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/graph_dump_test_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        ASSERT_EQ(chdir(dir.c_str()), 0);
        old_level = kelvo::kelvo_debug_level;
        kelvo::kelvo_debug_level = kelvo::KELVO_DEBUG_ON;
    }

    void TearDown() override
    {
        // The debug level and directory are restored before the cleanup starts. The cleanup still
        // finds the files because it builds each path from dir, which is absolute.
        kelvo::kelvo_debug_level = old_level;
        EXPECT_EQ(chdir(old_cwd), 0);
        for (const std::string& file : files()) {
            std::string path = dir + "/" + file;
            // An entry can be a directory: FileThatCannotBeOpenedIsLoggedAndSkipped creates one
            // under a dump's name. The entries have to go first, since rmdir on the test directory
            // succeeds only when it is empty.
            if (remove(path.c_str()) != 0) {
                rmdir(path.c_str());
            }
        }
        rmdir(dir.c_str());
        // Checked after every test of the fixture, so a GL error left behind by a finalisation
        // fails the test even if its dumps are as expected.
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }

    // The graph dumps in the working directory.
    std::set<std::string> dot_files() const
    {
        std::set<std::string> names;
        for (const std::string& n : files()) {
            // Asking for more than four characters requires a name in front of the extension and
            // keeps n.size() - 4 from wrapping around for short names.
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".dot") == 0) {
                names.insert(n);
            }
        }
        return names;
    }

    // Everything in the working directory (the pool writes its programs'
    // texts there too at KELVO_DEBUG_ON).
    std::set<std::string> files() const
    {
        std::set<std::string> names;
        DIR* d = opendir(dir.c_str());
        // An unreadable or missing directory counts as empty, so TearDown has nothing to remove
        // when SetUp stopped before dir was set.
        if (d == nullptr) {
            return names;
        }
        while (dirent* entry = readdir(d)) {
            std::string n = entry->d_name;
            // readdir also reports these two entries. Left in, they would make files() non-empty
            // in a fresh directory and have TearDown try to remove them.
            if (n != "." && n != "..") {
                names.insert(n);
            }
        }
        closedir(d);
        return names;
    }

    // Goes through the absolute dir, so the result does not depend on the current directory.
    std::string text(const std::string& file) const { return read_text(dir + "/" + file); }

    char old_cwd[4096];
    std::string dir;
    // The default matters if SetUp stops early: TearDown then writes this value back, as no level
    // has been saved yet.
    kelvo::KelvoDebugLevel old_level = kelvo::KELVO_DEBUG_OFF;
};

// The names of a finalisation that fixes nothing: every fix pass scans once.
std::set<std::string> names_without_fixes()
{
    // The step number counts the stages and the iter suffix counts the scans inside one fix pass.
    // A pass that changes something scans again under the same step number, so one fix in step 10
    // adds step10-gammafix-iter2.dot and moves no later name. A new stage in the finalisation, by
    // contrast, shifts every number after it.
    return {
        "step0-start.dot",
        "step1-rewritten.dot",
        "step2-input-colorspace.dot",
        "step3-propagated-alpha.dot",
        "step4-propagated-all.dot",
        "step5-colorspacefix-iter1.dot",
        "step6-alphafix-iter1.dot",
        "step7-output-colorspacefix.dot",
        "step8-output-alphafix.dot",
        "step9-gammafix-iter1.dot",
        "step10-gammafix-iter1.dot",
        "step11-output-gammafix.dot",
        "step12-output-alpha-propagated.dot",
        "step13-alphafix-iter1.dot",
        "step14-output-alpha-fixed.dot",
        "step15-gammafix-iter1.dot",
        "step16-gammafix-iter1.dot",
        "step17-before-dither.dot",
        "step18-final.dot",
        "step19-split-to-phases.dot",
    };
}

// One row of the stage test. build adds only inputs and effects; the test itself adds the output
// from output_format and finalises, so a row must not do either.
struct DumpCase {
    const char* name;
    std::function<void(EffectChain*)> build;
    kelvo::ImageFormat output_format;
    // Files beyond names_without_fixes(): the later scans of passes that fixed.
    std::set<std::string> extra_files;
};

// Joins the temporary directory of the fixture with the table of cases, so each row starts from an
// empty directory.
class StageFilesTest : public GraphDumpTest, public ::testing::WithParamInterface<DumpCase> {};

TEST_P(StageFilesTest, EveryStageIsWrittenAndRendersWithGraphviz)
{
    const DumpCase& c = GetParam();
    // Created ahead of the chain so that messages from building and finalising are both captured
    // and can be printed if the chain does not end up finalised.
    testutil::LogCapture log;
    {
        // The inner scope destroys the chain before any file is read, so the checks below rest
        // only on what has reached the disk.
        EffectChain chain(4, 4);
        c.build(&chain);
        chain.add_output(c.output_format, kelvo::OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED);
        chain.finalize();
        ASSERT_TRUE(chain.is_finalized()) << log.text();
    }

    std::set<std::string> expected = names_without_fixes();
    // Compared as whole sets: a stage that is not written fails the test, and so does a scan too
    // many.
    expected.insert(c.extra_files.begin(), c.extra_files.end());
    EXPECT_EQ(dot_files(), expected);

    // One run of dot for all files; file by file only to name a culprit.
    ASSERT_EQ(system("command -v dot >/dev/null 2>&1"), 0) << "Graphviz's dot is not installed";
    std::string all_files;
    for (const std::string& file : dot_files()) {
        // The paths are quoted for the shell and joined into one command, which starts Graphviz
        // once instead of about twenty times per row.
        all_files += " '" + dir + "/" + file + "'";
    }
    // A non-zero status says that at least one file was rejected, but not which. The messages are
    // thrown away here because the loop below runs the files again one by one.
    if (system(("dot -Tsvg" + all_files + " -o /dev/null 2>/dev/null").c_str()) != 0) {
        for (const std::string& file : dot_files()) {
            std::string command = "dot -Tsvg '" + dir + "/" + file + "' -o /dev/null 2>&1";
            EXPECT_EQ(system(command.c_str()), 0) << file << " is not valid Graphviz:\n" << text(file);
        }
    }
    for (const std::string& file : dot_files()) {
        std::string t = text(file);
        // Every stage must open with exactly these two lines. The output box is declared up front,
        // and edges refer to it by the name "output".
        const std::string head = "digraph G {\n  output [shape=box label=\"(output)\"];\n";
        EXPECT_EQ(t.compare(0, head.size(), head), 0) << file;
        // Guards the next line: for a shorter text, t.size() - 2 would wrap around and substr
        // would throw instead of reporting a failure.
        ASSERT_GE(t.size(), 2u);
        EXPECT_EQ(t.substr(t.size() - 2), "}\n") << file;
    }
}

// The second FormatEffect argument is what calls for linear light: HostShape passes false and
// needs no extra scan, the other rows pass true. The last FormatInput argument then decides who
// provides it. With true the input is switched over in step 9; with false step 9 finds nothing to
// do and step 10 inserts conversions.
const DumpCase kDumpCases[] = {
    {"HostShape",
     [](EffectChain* chain) {
         Effect* in = chain->add_input(new FormatInput(kelvo::COLORSPACE_sRGB, kelvo::GAMMA_sRGB,
                                                       Effect::OUTPUT_POSTMULTIPLIED_ALPHA, true));
         chain->add_effect(new FormatEffect(1, false, false, Effect::DONT_CARE_ALPHA_TYPE), in);
     },
     kSrgb, {}},
    // Asking fails (one scan), inserting fixes once (two scans).
    {"ExpansionAndCompression",
     [](EffectChain* chain) {
         Effect* in = chain->add_input(new FormatInput(kelvo::COLORSPACE_sRGB, kelvo::GAMMA_sRGB,
                                                       Effect::OUTPUT_POSTMULTIPLIED_ALPHA, false));
         chain->add_effect(new FormatEffect(1, true, false, Effect::DONT_CARE_ALPHA_TYPE), in);
     },
     kSrgb, {"step10-gammafix-iter2.dot"}},
    {"InputAskedForLinearLight",
     [](EffectChain* chain) {
         Effect* in = chain->add_input(new FormatInput(kelvo::COLORSPACE_sRGB, kelvo::GAMMA_sRGB,
                                                       Effect::OUTPUT_POSTMULTIPLIED_ALPHA, true));
         chain->add_effect(new FormatEffect(1, true, false, Effect::DONT_CARE_ALPHA_TYPE), in);
     },
     kSrgb, {"step9-gammafix-iter2.dot"}},
    // Colour space, alpha and gamma all fixed once each.
    {"Rec601Pipeline",
     [](EffectChain* chain) {
         Effect* in = chain->add_input(new FormatInput(kelvo::COLORSPACE_REC_601_625, kelvo::GAMMA_REC_601,
                                                       Effect::OUTPUT_POSTMULTIPLIED_ALPHA, false));
         chain->add_effect(new FormatEffect(1, true, true, Effect::INPUT_AND_OUTPUT_PREMULTIPLIED_ALPHA), in);
     },
     kSrgb, {"step5-colorspacefix-iter2.dot", "step6-alphafix-iter2.dot", "step10-gammafix-iter2.dot"}},
};

// The row's name becomes the end of the test name, so it must be unique and consist of characters
// GoogleTest accepts there; spaces or dashes would not do.
INSTANTIATE_TEST_SUITE_P(Graphs, StageFilesTest, ::testing::ValuesIn(kDumpCases),
                         [](const ::testing::TestParamInfo<DumpCase>& info) { return std::string(info.param.name); });

TEST_F(GraphDumpTest, DebugOffWritesNothingAndFinalisesTheSame)
{
    // Overrides the level chosen by SetUp and has to come before finalize(), where the dumps are
    // written. TearDown restores the level saved earlier, so nothing needs undoing here.
    kelvo::kelvo_debug_level = kelvo::KELVO_DEBUG_OFF;
    EffectChain chain(4, 4);
    Effect* in = chain.add_input(new FormatInput(kelvo::COLORSPACE_REC_601_625, kelvo::GAMMA_REC_601,
                                                 Effect::OUTPUT_POSTMULTIPLIED_ALPHA, false));
    chain.add_effect(new FormatEffect(1, true, true, Effect::INPUT_AND_OUTPUT_PREMULTIPLIED_ALPHA), in);
    chain.add_output(kSrgb, kelvo::OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED);
    chain.finalize();
    EXPECT_TRUE(chain.is_finalized());
    // Two nodes were added by hand, the input and the effect; the other five come from the
    // finalisation. It is the same chain as Rec601Pipeline, which runs with dumps switched on.
    EXPECT_EQ(chain.get_nodes().size(), 7u) << "the passes must not depend on the debug level";
    // Uses files() and not dot_files(), because the program texts must be absent too.
    EXPECT_TRUE(files().empty());
}

// An HDR input meeting an SDR output: the final dump shows the tone mapping
// put behind it and the curve on the edge into it; what follows is SDR.
TEST_F(GraphDumpTest, ToneMappingOfAnHdrInputIsShown)
{
    EffectChain chain(4, 4);
    Effect* in = chain.add_input(
        new FormatInput(kelvo::COLORSPACE_REC_2020, kelvo::GAMMA_PQ, Effect::OUTPUT_POSTMULTIPLIED_ALPHA, false));
    FormatEffect* effect = new FormatEffect(1, false, false, Effect::DONT_CARE_ALPHA_TYPE);
    chain.add_effect(effect, in);
    chain.add_output(kSrgb, kelvo::OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED);
    chain.finalize();
    ASSERT_TRUE(chain.is_finalized());

    Node* input = chain.find_node_for_effect(in);
    // Checked fatally because the next line indexes the first link. A single link also shows that
    // the tone mapping sits between the input and everything that reads it.
    ASSERT_EQ(input->outgoing_links.size(), 1u);
    Node* tone_mapping = input->outgoing_links[0];
    EXPECT_EQ(tone_mapping->effect->effect_type_id(), "ToneMappingEffect");
    // The relative path works because SetUp has changed into the test directory. The local
    // variable hides the fixture's text() method, which is why read_text is called directly.
    std::string text = read_text("step18-final.dot");
    // The whole line is compared, so it also shows that the node carries no style or fill colour
    // at this stage.
    EXPECT_EQ(node_line(text, tone_mapping), "  " + node_name(tone_mapping) + " [label=\"ToneMappingEffect\"];");
    EXPECT_TRUE(has_line(text, "  " + node_name(input) + " -> " + node_name(tone_mapping) +
                                   " [label=\"gamma[PQ], alpha[postmult]\"];"))
        << text;
    // Only the curve changes across the tone mapping, from PQ to sRGB; alpha stays postmultiplied.
    // The primaries appear on neither edge, since the labels leave out both BT.2020 and sRGB.
    EXPECT_TRUE(has_line(text, "  " + node_name(tone_mapping) + " -> " +
                                   node_name(chain.find_node_for_effect(effect)) +
                                   " [label=\"gamma[sRGB], alpha[postmult]\"];"))
        << text;
}

TEST_F(GraphDumpTest, EdgeLabelsFollowTheFormats)
{
    EffectChain chain(4, 4);
    Effect* in = chain.add_input(
        new FormatInput(kelvo::COLORSPACE_sRGB, kelvo::GAMMA_sRGB, Effect::OUTPUT_POSTMULTIPLIED_ALPHA, true));
    FormatEffect* bounce = new FormatEffect(1, false, false, Effect::DONT_CARE_ALPHA_TYPE);
    // Has to be set before finalize(), as the very first dump already shows it on the edge into
    // this effect.
    bounce->bounce = true;
    chain.add_effect(bounce, in);
    chain.add_output(kSrgb, kelvo::OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED);
    // Looked up before finalising and used for the dumps of two different stages. That works
    // because nodes keep their address, and so their identifier, from the first dump on.
    Node* in_node = chain.find_node_for_effect(in);
    Node* out_node = chain.find_node_for_effect(bounce);
    chain.finalize();
    ASSERT_TRUE(chain.is_finalized());

    // Nothing is known before the sources are read.
    std::string start = text("step0-start.dot");
    EXPECT_TRUE(has_line(start, "  " + node_name(in_node) + " -> " + node_name(out_node) +
                                    " [label=\"needs_bounce, spc[invalid], gamma[invalid], alpha[invalid]\"];"))
        << start;

    // By now the input's format has travelled through the chain. The colour space has gone from
    // the label because sRGB primaries are not named, while the sRGB curve and postmultiplied
    // alpha are.
    std::string all = text("step4-propagated-all.dot");
    EXPECT_TRUE(has_line(all, "  " + node_name(in_node) + " -> " + node_name(out_node) +
                                  " [label=\"needs_bounce, gamma[sRGB], alpha[postmult]\"];"))
        << all;

    // The output node's line is followed by its edge to the output box,
    // labelled with its own format.
    std::vector<std::string> lines = lines_of(all);
    std::string out_line = node_line(all, out_node);
    // An empty line would mean the node was never declared. Stopping here also ensures that the
    // find below succeeds, since out_line was taken from the same text.
    ASSERT_FALSE(out_line.empty()) << all;
    auto it = std::find(lines.begin(), lines.end(), out_line);
    // Makes sure there is a following line before it is read.
    ASSERT_NE(it + 1, lines.end());
    // The bounce belongs to the edge into the effect, so it does not appear again on the edge
    // leaving it.
    EXPECT_EQ(*(it + 1), "  " + node_name(out_node) + " -> output [label=\"gamma[sRGB], alpha[postmult]\"];");
}

// Labels straight from the node formats, one row per format of interest.
struct LabelCase {
    // Plain integers, so that a row can hold -1, the invalid value, next to valid ones; the loop
    // casts them to the enums. The row 0, 0, 1 is the neutral format (sRGB primaries, linear
    // light, premultiplied alpha) and yields no label.
    int color_space, gamma_curve, alpha_type;
    bool to_bounce;   // the receiver needs a texture bounce
    bool from_resize; // the sender changes the output size
    bool to_output;   // the edge to the output box
    const char* expected; // labels joined by ", "
};

TEST(GraphDumpLabelTest, OnlyWhatDiffersFromSrgbLinearPremultipliedIsNamed)
{
    const LabelCase cases[] = {
        {0, 0, 1, false, false, false, ""},
        {0, 0, 1, true, false, false, "needs_bounce"},
        {0, 0, 1, true, false, true, ""}, // the output box needs no bounce
        {0, 0, 1, false, true, false, "resize"},
        {0, 0, 1, true, true, false, "needs_bounce, resize"},
        {1, 0, 1, false, false, false, "spc[rec601-525]"},
        {2, 0, 1, false, false, false, "spc[rec601-625]"},
        {3, 0, 1, false, false, false, ""},
        {4, 0, 1, false, false, false, ""},
        {-1, 0, 1, false, false, false, "spc[invalid]"},
        {0, 1, 1, false, false, false, "gamma[sRGB]"},
        {0, kelvo::GAMMA_REC_601, 1, false, false, false, "gamma[rec601/709]"},
        {0, kelvo::GAMMA_REC_709, 1, false, false, false, "gamma[rec601/709]"},
        {0, 3, 1, false, false, false, ""},
        {0, -1, 1, false, false, false, "gamma[invalid]"},
        {0, 0, 0, false, false, false, "alpha[blank]"},
        {0, 0, 2, false, false, false, "alpha[postmult]"},
        {0, 0, -1, false, false, false, "alpha[invalid]"},
        {-1, -1, -1, true, true, false, "needs_bounce, resize, spc[invalid], gamma[invalid], alpha[invalid]"},
        {2, 2, 2, false, false, true, "spc[rec601-625], gamma[rec601/709], alpha[postmult]"},
        // The HDR curves are named; BT.2020 primaries stay unnamed with them.
        {4, kelvo::GAMMA_PQ, 2, false, false, false, "gamma[PQ], alpha[postmult]"},
        {4, kelvo::GAMMA_HLG, 0, false, false, false, "gamma[HLG], alpha[blank]"},
        {0, kelvo::GAMMA_LINEAR_ABSOLUTE, 1, false, false, false, "gamma[linear-absolute]"},
    };

    // This chain is never finalised. It only supplies two connected nodes whose output formats the
    // loop overwrites by hand, which reaches combinations no real finalisation would leave behind.
    EffectChain chain(4, 4);
    Effect* in = chain.add_input(
        new FormatInput(kelvo::COLORSPACE_sRGB, kelvo::GAMMA_sRGB, Effect::OUTPUT_POSTMULTIPLIED_ALPHA, true));
    FormatEffect* from_effect = new FormatEffect(1, false, false, Effect::DONT_CARE_ALPHA_TYPE);
    FormatEffect* to_effect = new FormatEffect(1, false, false, Effect::DONT_CARE_ALPHA_TYPE);
    chain.add_effect(from_effect, in);
    chain.add_effect(to_effect, from_effect);
    Node* from = chain.find_node_for_effect(from_effect);
    Node* to = chain.find_node_for_effect(to_effect);

    for (const LabelCase& c : cases) {
        from->output_color_space = static_cast<kelvo::Colorspace>(c.color_space);
        from->output_gamma_curve = static_cast<kelvo::GammaCurve>(c.gamma_curve);
        from->output_alpha_type = static_cast<kelvo::AlphaType>(c.alpha_type);
        // The resize flag is read from the sending effect and the bounce flag from the receiving
        // one. Each row sets both flags and all three formats, so nothing carries over from the
        // row before.
        from_effect->resize = c.from_resize;
        to_effect->bounce = c.to_bounce;
        // A null receiver stands for the output box. That is why the row with to_bounce and
        // to_output both set expects no label, although the flag on to_effect is on.
        std::vector<std::string> labels = kelvo::get_labels_for_edge(from, c.to_output ? nullptr : to);
        std::string joined;
        for (const std::string& label : labels) {
            joined += (joined.empty() ? "" : ", ") + label;
        }
        EXPECT_EQ(joined, c.expected) << "space " << c.color_space << " curve " << c.gamma_curve << " alpha "
                                      << c.alpha_type << " bounce " << c.to_bounce << " resize " << c.from_resize
                                      << " to output " << c.to_output;
    }
}

TEST(GraphDumpLabelTest, EdgeLineWithAndWithoutLabels)
{
    EffectChain chain(4, 4);
    // An anonymous file that disappears when closed, so this test needs no directory of its own.
    FILE* fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    // An empty list must leave out the whole bracket, not write an empty label attribute.
    kelvo::output_dot_edge(fp, "n1", "n2", {});
    kelvo::output_dot_edge(fp, "n1", "output", {"gamma[sRGB]"});
    kelvo::output_dot_edge(fp, "n2", "n3", {"needs_bounce", "gamma[sRGB]", "alpha[postmult]"});
    // Needed between writing and reading on the same stream: it moves back to the start and makes
    // the switch from output to input valid.
    rewind(fp);
    char buf[512] = {};
    size_t n = fread(buf, 1, sizeof(buf) - 1, fp);
    fclose(fp);
    EXPECT_EQ(std::string(buf, n), "  n1 -> n2;\n"
                                   "  n1 -> output [label=\"gamma[sRGB]\"];\n"
                                   "  n2 -> n3 [label=\"needs_bounce, gamma[sRGB], alpha[postmult]\"];\n");
}

TEST_F(GraphDumpTest, PhasesColourTheNodesOnlyAfterTheSplit)
{
    // A flat input read by a resizing effect and by the effect after it:
    // two phases, and the input is sampled in both.
    EffectChain chain(4, 4);
    kelvo::FlatInput* in =
        new kelvo::FlatInput(kSrgb, kelvo::FORMAT_RGBA_POSTMULTIPLIED_ALPHA, GL_UNSIGNED_BYTE, 4, 4);
    chain.add_input(in);
    FormatEffect* resize = new FormatEffect(1, false, false, Effect::DONT_CARE_ALPHA_TYPE);
    // Changing the size forces the result into a texture of its own, which ends the first phase at
    // this effect.
    resize->resize = true;
    chain.add_effect(resize, in);
    FormatEffect* mix = new FormatEffect(2, false, false, Effect::DONT_CARE_ALPHA_TYPE);
    // The second input is the flat input itself, past the resize. This link makes the second phase
    // sample it again.
    chain.add_effect(mix, resize, in);
    chain.add_output(kSrgb, kelvo::OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED);
    chain.finalize();
    ASSERT_TRUE(chain.is_finalized());
    ASSERT_EQ(chain.get_phases().size(), 2u);

    // Step 18 is written before the split, when no node belongs to a phase yet, so no colour may
    // appear anywhere.
    std::string before = text("step18-final.dot");
    EXPECT_EQ(before.find("fillcolor"), std::string::npos) << before;

    std::string split = text("step19-split-to-phases.dot");
    Node* in_node = chain.find_node_for_effect(in);
    Node* resize_node = chain.find_node_for_effect(resize);
    Node* mix_node = chain.find_node_for_effect(mix);
    // The colour number is the phase's index plus one: the resize is drawn in the first phase and
    // the mix, which reads its result, in the second.
    EXPECT_EQ(node_line(split, resize_node),
              "  " + node_name(resize_node) + " [label=\"FormatEffect\" style=\"filled\" fillcolor=\"/accent8/1\"];");
    EXPECT_EQ(node_line(split, mix_node),
              "  " + node_name(mix_node) + " [label=\"FormatEffect\" style=\"filled\" fillcolor=\"/accent8/2\"];");
    // Coloured by the first of its phases.
    EXPECT_EQ(node_line(split, in_node), "  " + node_name(in_node) +
                                             " [label=\"FlatInput [in multiple phases]\" style=\"filled\" "
                                             "fillcolor=\"/accent8/1\"];");
    // The label comes from the sender's resize flag; the mix asked for no bounce, so needs_bounce
    // is absent even though a phase boundary lies on this edge.
    EXPECT_TRUE(has_line(split, "  " + node_name(resize_node) + " -> " + node_name(mix_node) +
                                    " [label=\"resize, gamma[sRGB], alpha[postmult]\"];"))
        << split;
}

TEST_F(GraphDumpTest, PhaseColoursWrapAfterEight)
{
    // Every effect after the first needs a bounce: one phase each.
    EffectChain chain(4, 4);
    kelvo::FlatInput* in =
        new kelvo::FlatInput(kSrgb, kelvo::FORMAT_RGBA_POSTMULTIPLIED_ALPHA, GL_UNSIGNED_BYTE, 4, 4);
    chain.add_input(in);
    Effect* previous = in;
    for (int i = 0; i < 11; ++i) {
        FormatEffect* e = new FormatEffect(1, false, false, Effect::DONT_CARE_ALPHA_TYPE);
        // The first effect shares a phase with the input and each of the ten others starts a new
        // one, which gives the eleven phases asserted below.
        e->bounce = i > 0;
        chain.add_effect(e, previous);
        previous = e;
    }
    chain.add_output(kSrgb, kelvo::OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED);
    chain.finalize();
    ASSERT_TRUE(chain.is_finalized());
    const std::vector<kelvo::Phase*>& phases = chain.get_phases();
    ASSERT_EQ(phases.size(), 11u);

    std::string split = text("step19-split-to-phases.dot");
    for (size_t i = 0; i < phases.size(); ++i) {
        // The scheme has eight colours numbered from 1. Phase 7 gets colour 8 and phase 8 starts
        // again at 1.
        std::string colour = "fillcolor=\"/accent8/" + std::to_string(i % 8 + 1) + "\"";
        EXPECT_NE(node_line(split, phases[i]->output_node).find(colour), std::string::npos)
            << "phase " << i << ": " << node_line(split, phases[i]->output_node);
    }
    // The two phases after the wrap are spelled out as constants, so the check does not depend on
    // repeating the formula above.
    EXPECT_NE(node_line(split, phases[8]->output_node).find("/accent8/1\""), std::string::npos);
    EXPECT_NE(node_line(split, phases[9]->output_node).find("/accent8/2\""), std::string::npos);
}

TEST_F(GraphDumpTest, DisabledSinkHasNoEdgeToTheOutput)
{
    EffectChain chain(4, 4);
    Effect* in = chain.add_input(
        new FormatInput(kelvo::COLORSPACE_sRGB, kelvo::GAMMA_sRGB, Effect::OUTPUT_POSTMULTIPLIED_ALPHA, true));
    // Both effects read the same input and nothing reads either of them, so the chain ends in two
    // places.
    Effect* used = chain.add_effect(new FormatEffect(1, false, false, Effect::DONT_CARE_ALPHA_TYPE), in);
    Effect* unused = chain.add_effect(new FormatEffect(1, false, false, Effect::DONT_CARE_ALPHA_TYPE), in);
    // Must happen before finalize(): with both effects enabled there would be two candidates for
    // the output.
    chain.find_node_for_effect(unused)->disabled = true;
    chain.add_output(kSrgb, kelvo::OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED);
    chain.finalize();
    ASSERT_TRUE(chain.is_finalized());

    std::string final_text = text("step18-final.dot");
    Node* unused_node = chain.find_node_for_effect(unused);
    // A disabled node is still drawn; only its edge to the output box is left out.
    EXPECT_FALSE(node_line(final_text, unused_node).empty()) << final_text;
    // Searches for the start of the edge instead of a full line, so an edge with any label, or
    // with none, would be found.
    EXPECT_EQ(final_text.find(node_name(unused_node) + " -> output"), std::string::npos) << final_text;
    EXPECT_NE(final_text.find(node_name(chain.find_node_for_effect(used)) + " -> output"), std::string::npos)
        << final_text;
}

TEST_F(GraphDumpTest, FileThatCannotBeOpenedIsLoggedAndSkipped)
{
    // A directory already holding the name of the first dump makes opening that file for writing
    // fail, whatever the user's permissions.
    ASSERT_EQ(mkdir("step0-start.dot", 0700), 0);
    testutil::LogCapture log;
    EffectChain chain(4, 4);
    Effect* in = chain.add_input(
        new FormatInput(kelvo::COLORSPACE_sRGB, kelvo::GAMMA_sRGB, Effect::OUTPUT_POSTMULTIPLIED_ALPHA, true));
    chain.add_effect(new FormatEffect(1, false, false, Effect::DONT_CARE_ALPHA_TYPE), in);
    chain.add_output(kSrgb, kelvo::OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED);
    chain.finalize();

    // A dump that cannot be written is logged but does not stop the finalisation.
    EXPECT_TRUE(chain.is_finalized());
    EXPECT_NE(log.text().find("step0-start.dot Is a directory"), std::string::npos) << log.text();
    // The full set is expected because dot_files() goes by name alone: the directory made above
    // counts as step0-start.dot, and the other stages were written normally.
    EXPECT_EQ(dot_files(), names_without_fixes());
}

} // namespace
