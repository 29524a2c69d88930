// The qelfx command-line host, run as a child process as a user would: a PNG
// round trip through the pass-through effect (PNG file and raw frames), Y4M
// streams of every tag, matrix and range against a textbook decode, from
// files, standard input, FIFOs and process substitution; Y4M output and its
// round trip, image sequences, parameters that change over a clip, the
// output formats, writes that fail without harming the input, and the exit
// codes and messages of bad usage, unreadable files and a shader that does
// not compile; the declared parameters --describe prints and their defaults
// in a run, and a file of each foreign form run with -s.
#include "image_fixtures.h"
#include "image_io.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

// One finished run. Both streams are kept as raw bytes, so out may be PNG data or pixels with NULs
// in it, and tests compare it by size and content, not as a C string.
struct Outcome {
    int exit_code;
    std::string out;
    std::string err;
};

// An unreadable file gives an empty string and no failure, so a missing file and an empty one look
// alike here. Tests that care whether a file exists ask access() instead.
std::string read_text(const std::string& path)
{
    std::vector<uint8_t> bytes;
    std::string error;
    if (!qelfx::read_whole_file(path, &bytes, &error)) {
        return "";
    }
    return std::string(bytes.begin(), bytes.end());
}

// The length comes from the string, so NUL bytes in pictures are written like any others.
// ASSERT_NE needs a function that returns void, and on failure it leaves just this helper: the
// calling test goes on.
void write_bytes(const std::string& path, const std::string& bytes)
{
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

using testsupport::random_bytes;

// A scratch directory per test, removed with everything in it.
class QelfxCliTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the six X's, so this has to be a writable array and
        // not a pointer to a literal.
        char name[] = "/tmp/qelfx_cli_test_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override
    {
        // The quotes suffice because the name is the fixed template with six characters filled in
        // by mkdtemp, none of them a quote. rm must be able to delete in every folder a test made,
        // so a test that takes write permission from a folder has to give it back.
        const std::string command = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    // Arguments are single-quoted for the shell; none of ours holds a quote.
    // stdin_name is a file of the scratch directory for standard input.
    Outcome qelfx(const std::vector<std::string>& args, const std::string& stdin_name = "")
    {
        // QELFX_PROGRAM is a string literal, joined at compile time to the quotes on either side
        // of it.
        std::string command = "'" QELFX_PROGRAM "'";
        for (const std::string& arg : args) {
            command += " '" + arg + "'";
        }
        // Standard input is redirected in either case: without a name the program reads an
        // immediate end of file and does not inherit the test runner's own input, where a run
        // could wait for a terminal.
        command += " <" + (stdin_name.empty() ? std::string("/dev/null") : "'" + path(stdin_name) + "'");
        return shell(command);
    }

    // A bash command line in the scratch directory, with QELFX set to the
    // program (for process substitution and limits).
    Outcome shell(const std::string& line)
    {
        // The && chain guards just the first command of the line; what follows a ';' runs in any
        // case. A line that starts a background job needs a ';' before it, or braces or
        // parentheses around it, since a bare & would take the cd and the assignment into the
        // background along with the job.
        std::string script = "cd '" + dir + "' && QELFX='" QELFX_PROGRAM "' && " + line;
        // Kept in a file, the line needs no second layer of quoting, and bash is named because
        // system() uses sh, which need not know process substitution. run.sh, stdout and stderr
        // lie in the scratch directory: each call replaces them, and they show up in a listing the
        // line makes.
        write_bytes(path("run.sh"), script);
        std::string command = "bash '" + path("run.sh") + "' >'" + path("stdout") + "' 2>'" + path("stderr") + "'";
        int status = system(command.c_str());
        Outcome run;
        // -1 stands for a shell that did not end by exiting, and no test expects it. A program
        // killed by a signal inside the script is normally seen as 128 plus the signal's number,
        // which is how bash reports it.
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = read_text(path("stdout"));
        run.err = read_text(path("stderr"));
        return run;
    }

    void write_png(const std::string& name, const qelfx::RgbaImage& image)
    {
        std::string error;
        ASSERT_TRUE(qelfx::write_png_file(path(name), image, &error)) << error;
    }

    // EXPECT_TRUE is used because ASSERT_TRUE cannot stand in a function that returns a value.
    // After a failed read the test goes on with whatever the image then holds, so a test that
    // indexes pixels has to check the size first.
    qelfx::RgbaImage read_png(const std::string& name)
    {
        qelfx::RgbaImage image;
        std::string error;
        EXPECT_TRUE(qelfx::read_png_file(path(name), &image, &error)) << error;
        return image;
    }

    std::string dir;
};

// This effect returns its input as it is, so a difference between what goes in and what comes out
// was made by the reading, decoding or writing around the shader.
const std::string kPassThrough = QELFX_EXAMPLES "/passthrough.frag";

qelfx::RgbaImage random_image(int width, int height, uint32_t seed)
{
    qelfx::RgbaImage image;
    image.width = width;
    image.height = height;
    // Alpha is random like the colours, so a run that dropped alpha or multiplied the colours by
    // it would show in a comparison of bytes. The cast to size_t comes first so that the product
    // is not computed in int.
    image.pixels = random_bytes(size_t(width) * height * 4, seed);
    return image;
}

TEST_F(QelfxCliTest, PngRoundTripThroughThePassThroughEffect)
{
    // The sides are odd and unequal: a row is 37 * 4 = 148 bytes, so swapped sides, a padded row
    // or a flipped picture could not give the same bytes.
    const qelfx::RgbaImage input = random_image(37, 23, 5);
    write_png("in.png", input);

    Outcome png = qelfx({ "-s", kPassThrough, "-o", "out.png", "in.png" });
    ASSERT_EQ(png.exit_code, 0) << png.err;
    qelfx::RgbaImage output = read_png("out.png");
    EXPECT_EQ(output.width, 37);
    EXPECT_EQ(output.height, 23);
    EXPECT_TRUE(output.pixels == input.pixels) << "the PNG did not come back unchanged, top row first";

    Outcome raw = qelfx({ "-s", kPassThrough, "-o", "-", "in.png" });
    ASSERT_EQ(raw.exit_code, 0) << raw.err;
    // The vectors are compared inside EXPECT_TRUE so that a mismatch prints one line; EXPECT_EQ
    // would print elements of both.
    EXPECT_TRUE(std::vector<uint8_t>(raw.out.begin(), raw.out.end()) == input.pixels)
        << "raw frames: " << raw.out.size() << " bytes instead of the input's RGBA";
    EXPECT_EQ(raw.err, "") << "a successful run of one image says nothing";
}

// Y'CbCr codes of frame n: top half grey at luma 16 + 40 n, bottom half
// saturated red, chroma centred; a 33 x 17 stream has rounded-up chroma
// planes of 17 x 9.
std::string y4m_stream(int width, int height, int frames)
{
    // The header names no colour range, and the tests expect such a stream to be read as limited
    // range. For 33 x 17 a frame takes 6 + 561 + 2 * 153 = 873 bytes.
    std::string s = "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + " F25:1 C420jpeg\n";
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    for (int n = 0; n < frames; ++n) {
        s += "FRAME\n";
        for (int r = 0; r < height; ++r) {
            // The grey code has to fit in a byte: frames 0 to 3 give 16, 56, 96 and 136, and no
            // test asks for more than four frames. From frame 6 on, 16 + 40 * 6 = 256 would wrap
            // round to 0.
            s += std::string(size_t(width), char(r < height / 2 ? 16 + 40 * n : 81));
        }
        for (int plane = 0; plane < 2; ++plane) {
            for (int r = 0; r < ch; ++r) {
                // The chroma rows split at half their own count. With 17 rows the luma changes at
                // row 8 and the 9 chroma rows at row 4, which covers luma rows 0 to 7, so both
                // halves meet at the same place.
                const bool top = r < ch / 2;
                // With luma 81, Cb 90 and Cr 240 are the limited-range Rec. 601 codes of pure red.
                // The top half has 128 in both planes, which is no colour.
                s += std::string(size_t(cw), char(top ? 128 : plane == 0 ? 90 : 240));
            }
        }
    }
    return s;
}

TEST_F(QelfxCliTest, Y4mStreamGivesOneUprightPngPerFrame)
{
    const int w = 33, h = 17, frames = 3;
    write_bytes(path("in.y4m"), y4m_stream(w, h, frames));
    // Standard error goes to a file here and not to a terminal, so it takes --progress to get the
    // progress lines that are looked for below.
    Outcome run = qelfx({ "-s", kPassThrough, "--progress", "-o", "f-%03d.png", "in.y4m" });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("frame 3 of 3"), std::string::npos) << run.err;

    for (int n = 0; n < frames; ++n) {
        SCOPED_TRACE(n);
        char name[32];
        // Frames of a stream are numbered from 1 in the output names, so frame n is in file n + 1.
        snprintf(name, sizeof(name), "f-%03d.png", n + 1);
        qelfx::RgbaImage image = read_png(name);
        ASSERT_EQ(image.width, w);
        ASSERT_EQ(image.height, h);
        auto at = [&](int x, int y, int c) { return int(image.pixels[(size_t(y) * w + x) * 4 + c]); };
        // Limited-range grey: (Y' - 16) * 255 / 219.
        const double grey = (40.0 * n) * 255 / 219;
        // The three frames should show greys of 0, 46.6 and 93.2. Row 2 lies in the top half, well
        // away from the change to red, so a picture written upside down would show red here.
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(at(w / 2, 2, c), grey, 1.5) << "the top of the stream is not at the top, channel " << c;
        }
        // Red stays red: Y'CbCr inputs arrive in RGB order.
        EXPECT_GE(at(w / 2, h - 3, 0), 245);
        EXPECT_LE(at(w / 2, h - 3, 2), 5);
        // The stream has no alpha plane, so the pixels must come out opaque.
        EXPECT_EQ(at(0, 0, 3), 255);
    }
    EXPECT_NE(access(path("f-004.png").c_str(), F_OK), 0) << "more files than frames";

    Outcome raw = qelfx({ "-s", kPassThrough, "-o", "-", "in.y4m" });
    ASSERT_EQ(raw.exit_code, 0) << raw.err;
    EXPECT_EQ(raw.out.size(), size_t(frames) * w * h * 4);
    // The same clip run without --progress has to stay silent about frames, since standard error
    // is no terminal.
    EXPECT_EQ(raw.err.find("frame"), std::string::npos) << "progress without a terminal or --progress";
}

TEST_F(QelfxCliTest, StillBesideAStreamIsHeldForEveryFrame)
{
    const qelfx::RgbaImage still = random_image(8, 6, 9);
    write_png("still.png", still);
    write_bytes(path("in.y4m"), y4m_stream(8, 6, 2));
    write_bytes(path("second.frag"), "vec4 FUNCNAME(vec2 tc) { return INPUT2(tc); }\n");
    // The shader reads its second input alone, so each output frame should be the still. The
    // stream comes first on the command line and still sets the number of frames, here two.
    Outcome run = qelfx({ "-s", "second.frag", "-o", "-", "in.y4m", "still.png" });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The size is asserted before the loop, which reads two whole frames from the output without
    // looking at its length.
    ASSERT_EQ(run.out.size(), 2 * still.pixels.size());
    const std::vector<uint8_t> out(run.out.begin(), run.out.end());
    for (int n = 0; n < 2; ++n) {
        EXPECT_TRUE(std::equal(still.pixels.begin(), still.pixels.end(), out.begin() + n * still.pixels.size()))
            << "frame " << n << " does not show the still unchanged";
    }
}

// One refused command line. message is searched for as a part of standard error, so the text
// around it may change; name becomes a part of the test's name and may hold letters, digits and
// underscores.
struct ErrorCase {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    const char* message; // part of standard error
};

// The fixture brings the scratch directory and the ways to run the program, WithParamInterface the
// table row. QelfxCliTest already derives from ::testing::Test, so TestWithParam would bring that
// base in twice.
class QelfxErrorTest : public QelfxCliTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(QelfxErrorTest, ExitsWithItsCodeAndSaysWhy)
{
    // Every input the table names is written for every row, so a row fails for the reason it is
    // about and not for a file that happens to be missing.
    write_png("in.png", random_image(4, 4, 1));
    write_bytes(path("in.y4m"), y4m_stream(4, 4, 1));
    write_bytes(path("three.y4m"), y4m_stream(4, 4, 3));
    // At 4 x 4, C411 takes 16 + 4 + 4 = 24 bytes, just what follows the frame header, so the tag
    // alone is the reason to refuse the stream. The CR LF file has a full 4:2:0 frame in the same
    // way.
    write_bytes(path("411.y4m"), "YUV4MPEG2 W4 H4 C411\nFRAME\n" + std::string(24, '\x80'));
    write_bytes(path("crlf.y4m"), "YUV4MPEG2 W4 H4 C420jpeg\r\nFRAME\r\n" + std::string(24, '\x80'));
    write_bytes(path("text.png"), "just text\n");
    write_bytes(path("bad.frag"), "// a comment\nvec4 FUNCNAME(vec2 tc)\n{\n    return INPUT(tc) * no_such;\n}\n");
    const ErrorCase& c = GetParam();
    Outcome run = qelfx(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // These are the plain output names that rows pass with -o. None may exist after a refusal, not
    // even as an empty file.
    for (const char* name : { "out.bmp", "out", "out.png", "out.jpg", "out.y4m" }) {
        EXPECT_NE(access(path(name).c_str(), F_OK), 0) << name << " written by a refused run";
    }
}

// Code 2 goes with a command line that cannot be carried out as given, such as a bad value,
// options that conflict or an output that does not suit the input. Code 1 goes with something that
// failed when it was tried: a file, an address, a shader. A new row has to follow the same split.
INSTANTIATE_TEST_SUITE_P(
    Table, QelfxErrorTest,
    ::testing::Values(
        ErrorCase{ "NoArguments", {}, 2, "usage: qelfx" },
        ErrorCase{ "NoShader", { "in.png" }, 2, "no shader" },
        ErrorCase{ "NoInput", { "-s", kPassThrough }, 2, "no input" },
        ErrorCase{ "UnknownOption", { "-s", kPassThrough, "--frobnicate", "in.png" }, 2, "unknown option" },
        ErrorCase{ "OptionWithoutValue", { "in.png", "-s" }, 2, "needs a value" },
        ErrorCase{ "BadSize", { "-s", kPassThrough, "--size", "12x", "in.png" }, 2, "--size" },
        ErrorCase{ "BadFloat", { "-s", kPassThrough, "--float", "gain=fast", "in.png" }, 2, "--float" },
        ErrorCase{ "Vec3WithTwoNumbers", { "-s", kPassThrough, "--vec3", "v=1,2", "in.png" }, 2, "3 numbers" },
        ErrorCase{ "ParameterNameRefused", { "-s", kPassThrough, "--int", "2x=1", "in.png" }, 2, "not a GLSL identifier" },
        ErrorCase{ "SevenInputs",
                   { "-s", kPassThrough, "in.png", "in.png", "in.png", "in.png", "in.png", "in.png", "in.png" },
                   2,
                   "at most 6" },
        ErrorCase{ "OutputWithStringConversion", { "-s", kPassThrough, "-o", "out-%s.png", "in.png" }, 2, "out-%s.png" },
        ErrorCase{ "OutputWithTwoConversions", { "-s", kPassThrough, "-o", "%d-%d.png", "in.png" }, 2, "more than one" },
        ErrorCase{ "OutputWithStrayPercent", { "-s", kPassThrough, "-o", "100%.png", "in.png" }, 2, "100%.png" },
        ErrorCase{ "StreamOfThreeToOneFile", { "-s", kPassThrough, "-o", "out.png", "three.y4m" }, 2,
                   "numbered output name" },
        ErrorCase{ "NoFrames", { "-s", kPassThrough, "--frames", "0", "in.y4m" }, 2, "--frames \"0\"" },
        ErrorCase{ "FormatNotRaw", { "-s", kPassThrough, "-f", "raw", "-o", "out.png", "in.png" }, 2,
                   "its extension says a PNG image" },
        // --depth and --chroma where the output cannot take them.
        ErrorCase{ "DepthNotADepth", { "-s", kPassThrough, "--depth", "9", "-o", "out.y4m", "in.y4m" }, 2,
                   "--depth \"9\": expected 8, 10, 12 or 16" },
        ErrorCase{ "ChromaNotAFormat", { "-s", kPassThrough, "--chroma", "411", "-o", "out.y4m", "in.y4m" }, 2,
                   "--chroma \"411\": expected 420, 422, 444 or mono" },
        ErrorCase{ "TenBitPng", { "-s", kPassThrough, "--depth", "10", "-o", "out.png", "in.png" }, 2,
                   "--depth 10 does not apply to a PNG image: it takes 8 or 16" },
        ErrorCase{ "SixteenBitJpeg", { "-s", kPassThrough, "--depth", "16", "-o", "out.jpg", "in.png" }, 2,
                   "--depth 16 does not apply to a JPEG image: it takes only 8" },
        ErrorCase{ "SixteenBitRawRgba", { "-s", kPassThrough, "--depth", "16", "-o", "-", "in.png" }, 2,
                   "it takes only 8 (-f rgba64le writes 16-bit RGBA)" },
        ErrorCase{ "EightBitRgba64le", { "-s", kPassThrough, "--depth", "8", "-f", "rgba64le", "-o", "-", "in.png" },
                   2, "--depth 8 does not apply to raw 16-bit RGBA: it takes only 16" },
        ErrorCase{ "ChromaOfAPng", { "-s", kPassThrough, "--chroma", "420", "-o", "out.png", "in.y4m" }, 2,
                   "--chroma 420 does not apply to a PNG image: only a YUV4MPEG2 output has a chroma format" },
        ErrorCase{ "ChromaOfRawFrames", { "-s", kPassThrough, "--chroma", "444", "-f", "rgba64le", "-o", "-", "in.y4m" },
                   2, "only a YUV4MPEG2 output has a chroma format" },
        // --watch and --preview read their inputs on every change; the
        // preview writes nothing and has one address.
        ErrorCase{ "WatchOfStandardInput", { "-s", kPassThrough, "--watch", "-" }, 2, "'-' cannot be read twice" },
        ErrorCase{ "PreviewOfStandardInput", { "-s", kPassThrough, "--preview", "-" }, 2, "'-' cannot be read twice" },
        ErrorCase{ "PreviewWithOutput", { "-s", kPassThrough, "--preview", "-o", "out.png", "in.png" }, 2,
                   "leave out -o" },
        ErrorCase{ "PreviewAndWatch", { "-s", kPassThrough, "--preview", "--watch", "in.png" }, 2,
                   "--watch and --preview" },
        ErrorCase{ "PreviewPortTooLarge", { "-s", kPassThrough, "--preview", "65536", "in.png" }, 2,
                   "port number from 0 to 65535" },
        ErrorCase{ "ListenWithoutPreview", { "-s", kPassThrough, "--listen", "0.0.0.0", "in.png" }, 2,
                   "--listen is the address of --preview's page" },
        ErrorCase{ "PreviewOnAForeignAddress", { "-s", kPassThrough, "--preview", "0", "--listen", "192.0.2.1", "in.png" },
                   1, "cannot listen on 192.0.2.1:0" },
        ErrorCase{ "MissingInput", { "-s", kPassThrough, "nowhere.png" }, 1, "cannot read nowhere.png" },
        ErrorCase{ "MissingShader", { "-s", "nowhere.frag", "in.png" }, 1, "cannot read shader nowhere.frag" },
        ErrorCase{ "NeitherPngNorY4m", { "-s", kPassThrough, "text.png" }, 1, "neither a PNG or JPEG image nor a YUV4MPEG2" },
        ErrorCase{ "Y4mOfAnUnreadTag", { "-s", kPassThrough, "-o", "-", "411.y4m" }, 1,
                   "unsupported colour format C411" },
        ErrorCase{ "Y4mOfAnUnreadTagNamesTheFfmpegOption", { "-s", kPassThrough, "-o", "-", "411.y4m" }, 1,
                   "-pix_fmt yuv420p" },
        ErrorCase{ "CrLfHeader", { "-s", kPassThrough, "-o", "-", "crlf.y4m" }, 1, "CR LF" },
        ErrorCase{ "DirectoryAsInput", { "-s", kPassThrough, "-o", "-", "." }, 1, ". is a directory" },
        ErrorCase{ "UnknownExtension", { "-s", kPassThrough, "-o", "out.bmp", "in.png" }, 2,
                   ".png, .jpg, .jpeg and .y4m" },
        ErrorCase{ "NoExtension", { "-s", kPassThrough, "-o", "out", "in.png" }, 2, "no extension" },
        ErrorCase{ "FormatAgainstExtension", { "-s", kPassThrough, "-f", "y4m", "-o", "out.png", "in.png" }, 2,
                   "does not match" },
        ErrorCase{ "NumberedY4m", { "-s", kPassThrough, "-o", "out-%03d.y4m", "in.y4m" }, 2, "takes no frame number" },
        ErrorCase{ "KeysOutOfOrder", { "-s", kPassThrough, "--float", "g=0@10,1@5", "in.png" }, 2, "0@0,1@120" },
        ErrorCase{ "SequenceWithoutFiles", { "-s", kPassThrough, "-o", "-", "none-%03d.png" }, 1, "numbered 0 to 4" },
        ErrorCase{ "BadQuality", { "-s", kPassThrough, "--quality", "0", "-o", "out.jpg", "in.png" }, 2, "--quality" },
        ErrorCase{ "UnwritableOutput", { "-s", kPassThrough, "-o", "/nonexistent/dir/out.png", "in.png" }, 1,
                   "/nonexistent/dir/out.png" },
        ErrorCase{ "ShaderThatDoesNotCompile", { "-s", "bad.frag", "-o", "out.png", "in.png" }, 1,
                   "bad.frag:4:" }),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });


// ---------------------------------------------------------------------------
// Real video: y4m of every tag, matrix and range against a textbook decode.

enum Siting { CENTER, LEFT, TOP_LEFT };

// One row drives both sides of the comparison. tags goes into the file's header and is what the
// program reads; the other fields tell decode_pixel how the same bytes should be decoded. Nothing
// derives one from the other, so a changed tag needs its numbers changed too.
struct ClipCase {
    const char* name;
    int width, height;
    const char* tags;   // C and X tags of the header
    int nx, ny;         // chroma subsampling (0 for mono)
    Siting siting;
    bool full_range;    // how the clip is to be decoded
    double kr, kb;      // the matrix it is to be decoded with
    std::vector<std::string> options; // --matrix, --range
    // It stands last and has a default, so the 8-bit rows can leave it out.
    int depth = 8;      // bits a sample: the tags must say the same
};

// Past 8 bits the planes are words: the 8-bit planes' codes shifted up,
// with random low bits.
struct Clip {
    // bytes is the whole file, header included. The 8-bit planes are filled at every depth, the
    // word planes only past 8 bits, and cw and ch are 0 for a clip without chroma.
    std::string bytes;
    std::vector<uint8_t> y, cb, cr;
    std::vector<uint16_t> y16, cb16, cr16;
    int cw = 0, ch = 0;
};

// Adds one plane to the stream and, past 8 bits, keeps the words it wrote so that the decode can
// use them. state runs on from plane to plane, so that the low bits differ between them.
void append_plane(std::string* bytes, const std::vector<uint8_t>& plane, std::vector<uint16_t>* words, int depth,
                  uint32_t* state)
{
    // At 8 bits the codes go out as they are; words stays empty and state is not advanced.
    if (depth == 8) {
        bytes->append(plane.begin(), plane.end());
        return;
    }
    words->clear();
    for (uint8_t code : plane) {
        *state = *state * 1664525u + 1013904223u;
        // At 10 bits a code of 100 becomes 400 plus two random bits, so 400 to 403. The random
        // bits come from the upper half of state, because the low bits of such a generator repeat
        // after a short period. They show whether the extra precision is used and not just the top
        // 8 bits.
        const uint16_t word = uint16_t((code << (depth - 8)) | ((*state >> 16) & ((1u << (depth - 8)) - 1)));
        words->push_back(word);
        // Words are stored low byte first: 403 is 0x193 and goes out as 0x93, 0x01.
        bytes->push_back(char(word & 0xFF));
        bytes->push_back(char(word >> 8));
    }
}

// One frame of random-walk codes within the legal range, so that chroma
// varies between neighbours as in detailed pictures; or, ramps, so smooth
// that 4:2:0 loses nothing of them (for round trips).
Clip make_clip(const ClipCase& c, uint32_t seed, bool ramps = false)
{
    Clip clip;
    // The division rounds up, so an odd side keeps a chroma sample for its last pixel: 35 x 19 at
    // 4:2:0 has planes of 18 x 10. For mono the planes are empty, and the loops and appends below
    // do nothing for them.
    clip.cw = c.nx ? (c.width + c.nx - 1) / c.nx : 0;
    clip.ch = c.ny ? (c.height + c.ny - 1) / c.ny : 0;
    uint32_t state = seed;
    // Each code is the mean of its left and upper neighbours plus a random step, held within lo
    // and hi. Neighbours thus stay related while the plane still changes from sample to sample.
    auto fill = [&](std::vector<uint8_t>* plane, int w, int h, int lo, int hi) {
        plane->resize(size_t(w) * h);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                state = state * 1664525u + 1013904223u;
                // The top four bits give 0 to 15, so step is -8 to 7 and a sample moves by -24 to
                // 21 from the mean of its neighbours.
                const int step = int(state >> 28) - 8;
                // The walk starts in the middle of the range, and so does each later row's left
                // neighbour: for limited-range luma that is (16 + 235) / 2 = 125. In the first row
                // the left neighbour also stands in for the missing upper one.
                const int left = x > 0 ? (*plane)[size_t(y) * w + x - 1] : (lo + hi) / 2;
                const int up = y > 0 ? (*plane)[size_t(y - 1) * w + x] : left;
                (*plane)[size_t(y) * w + x] = uint8_t(std::min(hi, std::max(lo, (left + up) / 2 + step * 3)));
            }
        }
    };
    const int lo = c.full_range ? 0 : 16;
    // Limited range ends at 235 for luma but at 240 for chroma; full range uses all codes of both.
    fill(&clip.y, c.width, c.height, lo, c.full_range ? 255 : 235);
    fill(&clip.cb, clip.cw, clip.ch, lo, c.full_range ? 255 : 240);
    fill(&clip.cr, clip.cw, clip.ch, lo, c.full_range ? 255 : 240);
    // The ramps replace the random codes once those are made. They stay within limited range too,
    // with luma from 40 to under 190 and chroma between 80 and 170, so either setting of
    // full_range can use them. max(1, ...) keeps a plane of one column or row from dividing by
    // zero.
    if (ramps) {
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                clip.y[size_t(y) * c.width + x] = uint8_t(40 + 150 * (x + y) / (c.width + c.height));
            }
        }
        for (int y = 0; y < clip.ch; ++y) {
            for (int x = 0; x < clip.cw; ++x) {
                clip.cb[size_t(y) * clip.cw + x] = uint8_t(80 + 90 * x / std::max(1, clip.cw - 1));
                clip.cr[size_t(y) * clip.cw + x] = uint8_t(170 - 80 * y / std::max(1, clip.ch - 1));
            }
        }
    }
    // Tags that are an empty string leave a header that ends in a space after A1:1, so the row
    // without a C tag also tries a header that ends that way.
    clip.bytes = "YUV4MPEG2 W" + std::to_string(c.width) + " H" + std::to_string(c.height) + " F25:1 Ip A1:1 " +
                 c.tags + "\nFRAME\n";
    // The planes must be added in the order Y', Cb, Cr, which is their order in a frame of the
    // stream.
    append_plane(&clip.bytes, clip.y, &clip.y16, c.depth, &state);
    append_plane(&clip.bytes, clip.cb, &clip.cb16, c.depth, &state);
    append_plane(&clip.bytes, clip.cr, &clip.cr16, c.depth, &state);
    return clip;
}

// Reads a plane between its samples by bilinear interpolation, with positions beyond an edge
// taking the sample at the edge. It is a template so that 8-bit codes and longer words go through
// the same arithmetic.
template <class Sample>
double plane_at(const std::vector<Sample>& plane, int w, int h, double sx, double sy)
{
    auto at = [&](int x, int y) {
        x = std::min(std::max(x, 0), w - 1);
        y = std::min(std::max(y, 0), h - 1);
        return double(plane[size_t(y) * w + x]);
    };
    // floor and not a cast, because positions can be negative. For centred chroma, pixel 0 gives
    // -0.25: floor makes x0 = -1 and fx = 0.75, and both neighbours clamp to sample 0. A cast
    // would give x0 = 0 and fx = -0.25, which runs past the samples.
    const int x0 = int(std::floor(sx)), y0 = int(std::floor(sy));
    const double fx = sx - x0, fy = sy - y0;
    return (at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx) * (1 - fy) +
           (at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx) * fy;
}

// The textbook decode of pixel (x, y): bilinear chroma from its siting
// (centred: between the luma samples of its block; left: on the first
// column; top-left: on the first column of the first row), clamped.
void decode_pixel(const ClipCase& c, const Clip& clip, int x, int y, double rgb[3])
{
    // For a clip without chroma both stay 0, and the matrix below then gives the luma in all three
    // channels.
    double pb = 0, pr = 0;
    // n-bit codes: the 8-bit ranges times 2^(n - 8); full range 0 to 2^n - 1.
    const bool deep = c.depth > 8;
    // At 10 bits step is 4 and levels 1023, so limited luma runs from 64 over 876 codes, and
    // chroma is centred on 512 with a range of 896.
    const double step = std::ldexp(1.0, c.depth - 8), levels = std::ldexp(1.0, c.depth) - 1;
    const double range = c.full_range ? levels : 224 * step, neutral = 128 * step;
    if (c.nx) {
        // hx and cb_y tell how far the first chroma sample lies from the first luma sample, in
        // luma pixels. Chroma sample k then lies at nx * k + hx, and solving for k gives sx. For x
        // = 3 at half width that is 1.25 with centred chroma and 1.5 with left siting.
        const double hx = c.nx == 1 ? 0 : c.siting == CENTER ? 0.5 : 0.0;
        // Left siting moves chroma sideways only: its rows are still centred between two luma
        // rows. Top-left is the one siting that moves both ways, and with full-height chroma there
        // is nothing to move.
        const double cb_y = c.ny == 1 ? 0 : c.siting == TOP_LEFT ? 0.0 : 0.5;
        const double cr_y = cb_y;
        const double sx = (x - hx) / c.nx;
        const double cb = deep ? plane_at(clip.cb16, clip.cw, clip.ch, sx, (y - cb_y) / c.ny)
                               : plane_at(clip.cb, clip.cw, clip.ch, sx, (y - cb_y) / c.ny);
        const double cr = deep ? plane_at(clip.cr16, clip.cw, clip.ch, sx, (y - cr_y) / c.ny)
                               : plane_at(clip.cr, clip.cw, clip.ch, sx, (y - cr_y) / c.ny);
        pb = (cb - neutral) / range;
        pr = (cr - neutral) / range;
    }
    const size_t i = size_t(y) * c.width + x;
    const double code = deep ? clip.y16[i] : clip.y[i];
    // Limited luma may fall outside 0 to 1 before the matrix. It is not clamped here, since only
    // the finished colours are.
    const double luma = c.full_range ? code / levels : (code - 16 * step) / (219 * step);
    const double kg = 1 - c.kr - c.kb;
    // This undoes Pr = (R - Y') / (2 * (1 - Kr)), and likewise for blue. The red of y4m_stream,
    // codes 81, 90 and 240, gives a luma of 0.297 and a pr of 0.5, so r = 0.297 + 1.402 * 0.5 =
    // 0.998, or 254 of 255, and b is just below 0.
    const double r = luma + 2 * (1 - c.kr) * pr, b = luma + 2 * (1 - c.kb) * pb;
    // Green has no difference plane of its own: it is what remains of the luma once the shares of
    // red and blue are taken away, divided by its own weight.
    const double v[3] = { r, (luma - c.kr * r - c.kb * b) / kg, b };
    for (int i = 0; i < 3; ++i) {
        // The result is clamped but not rounded, so the comparison sees up to half a level more
        // than two 8-bit pictures would differ by.
        rgb[i] = std::min(std::max(v[i], 0.0), 1.0) * 255;
    }
}

// Largest and mean difference of RGBA pixels (top row first) from the decode.
void compare_with_decode(const ClipCase& c, const Clip& clip, const uint8_t* rgba, double* worst, double* mean,
                         std::string* where)
{
    *worst = 0;
    double sum = 0;
    for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
            double rgb[3];
            decode_pixel(c, clip, x, y, rgb);
            // Alpha is left out, since the decode says nothing about it.
            for (int i = 0; i < 3; ++i) {
                const double d = std::fabs(rgba[(size_t(y) * c.width + x) * 4 + i] - rgb[i]);
                sum += d;
                // where is written only when a new largest difference is found, so it names the
                // worst pixel and stays empty if the pictures are equal.
                if (d > *worst) {
                    *worst = d;
                    *where = "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") channel " +
                             std::to_string(i) + ": expected " + std::to_string(rgb[i]) + ", got " +
                             std::to_string(rgba[(size_t(y) * c.width + x) * 4 + i]);
                }
            }
        }
    }
    *mean = sum / (double(c.width) * c.height * 3);
}

// The red and blue weights of Rec. 601, 709 and 2020. The green weight is left to decode_pixel,
// which takes what is missing to 1: for Rec. 601 that is 1 - 0.299 - 0.114 = 0.587.
const double k601[2] = { 0.299, 0.114 }, k709[2] = { 0.2126, 0.0722 }, k2020[2] = { 0.2627, 0.0593 };

// Other tests take row 1 by its index and one of them expects its 35 x 19 in a header, so new rows
// belong after it. Where no option gives the matrix, 1280 columns or 720 rows are expected to mean
// Rec. 709 and the smaller pictures Rec. 601, so those sizes are part of what their rows test.
std::vector<ClipCase> clip_cases()
{
    return {
        { "C420jpeg_601", 33, 17, "C420jpeg", 2, 2, CENTER, false, k601[0], k601[1], {} },
        { "C420mpeg2_odd", 35, 19, "C420mpeg2", 2, 2, LEFT, false, k601[0], k601[1], {} },
        { "C420paldv_full", 17, 11, "C420paldv XCOLORRANGE=FULL", 2, 2, TOP_LEFT, true, k601[0], k601[1], {} },
        { "C420_no_siting", 9, 7, "C420", 2, 2, CENTER, false, k601[0], k601[1], {} },
        { "no_C_tag", 8, 6, "", 2, 2, CENTER, false, k601[0], k601[1], {} },
        { "C422_odd", 21, 9, "C422", 2, 1, LEFT, false, k601[0], k601[1], {} },
        { "C444_full", 13, 7, "C444 XCOLORRANGE=FULL", 1, 1, CENTER, true, k601[0], k601[1], {} },
        { "Cmono", 11, 5, "Cmono", 0, 0, CENTER, false, k601[0], k601[1], {} },
        { "1x1", 1, 1, "C420mpeg2", 2, 2, LEFT, false, k601[0], k601[1], {} },
        { "HD_unstated_is_709", 1280, 9, "C420mpeg2", 2, 2, LEFT, false, k709[0], k709[1], {} },
        { "tall_unstated_is_709", 7, 720, "C420jpeg XCOLORRANGE=LIMITED", 2, 2, CENTER, false, k709[0], k709[1], {} },
        { "matrix_2020", 15, 9, "C420mpeg2", 2, 2, LEFT, false, k2020[0], k2020[1], { "--matrix", "2020" } },
        { "matrix_709_range_full", 15, 9, "C420jpeg", 2, 2, CENTER, true, k709[0], k709[1],
          { "--matrix", "709", "--range", "full" } },
        { "range_limited_over_full", 15, 9, "C444 XCOLORRANGE=FULL", 1, 1, CENTER, false, k601[0], k601[1],
          { "--range", "limited" } },
        // Words of 10, 12 and 16 bits; their 4:2:0 tags say no siting.
        { "C420p10", 33, 17, "C420p10", 2, 2, CENTER, false, k601[0], k601[1], {}, 10 },
        { "C420p10_full_709", 35, 19, "C420p10 XCOLORRANGE=FULL", 2, 2, CENTER, true, k709[0], k709[1],
          { "--matrix", "709" }, 10 },
        { "C422p12_odd", 21, 9, "C422p12", 2, 1, LEFT, false, k601[0], k601[1], {}, 12 },
        { "C444p16_full", 13, 7, "C444p16 XCOLORRANGE=FULL", 1, 1, CENTER, true, k601[0], k601[1], {}, 16 },
        { "C420p16_1x1", 1, 1, "C420p16", 2, 2, CENTER, false, k601[0], k601[1], {}, 16 },
        { "Cmono10", 11, 5, "Cmono10", 0, 0, CENTER, false, k601[0], k601[1], {}, 10 },
        { "Cmono16_full", 11, 5, "Cmono16 XCOLORRANGE=FULL", 0, 0, CENTER, true, k601[0], k601[1], {}, 16 },
    };
}

// Runs once for each row of clip_cases(), with a scratch directory for each.
class Y4mDecodeTest : public QelfxCliTest, public ::testing::WithParamInterface<ClipCase> {};

// Within 3 levels, mean within 0.6: the library's decode is within one level
// of the textbook one; 8-bit output rounding adds half a level.
TEST_P(Y4mDecodeTest, PassThroughMatchesTheTextbookDecodeFromFileAndStandardInput)
{
    const ClipCase& c = GetParam();
    // The seed depends on nothing but the size, so a row that fails has the same picture again on
    // the next run.
    const Clip clip = make_clip(c, 77u + unsigned(c.width) * 13u + unsigned(c.height));
    write_bytes(path("in.y4m"), clip.bytes);
    for (bool from_stdin : { false, true }) {
        SCOPED_TRACE(from_stdin ? "standard input" : "file");
        std::vector<std::string> args = { "-s", kPassThrough, "-o", "-" };
        args.insert(args.end(), c.options.begin(), c.options.end());
        // The input comes last, after the row's options. For '-' the same file is handed over as
        // standard input, so both passes must decode to the same picture.
        args.push_back(from_stdin ? "-" : "in.y4m");
        Outcome run = qelfx(args, from_stdin ? "in.y4m" : "");
        ASSERT_EQ(run.exit_code, 0) << run.err;
        // This has to be an assertion: compare_with_decode reads width * height * 4 bytes from the
        // output and cannot see where it ends.
        ASSERT_EQ(run.out.size(), size_t(c.width) * c.height * 4);
        double worst = 0, mean = 0;
        std::string where;
        compare_with_decode(c, clip, reinterpret_cast<const uint8_t*>(run.out.data()), &worst, &mean, &where);
        EXPECT_LE(worst, 3.0) << where;
        EXPECT_LE(mean, 0.6);
    }
}

INSTANTIATE_TEST_SUITE_P(Tags, Y4mDecodeTest, ::testing::ValuesIn(clip_cases()),
                         [](const ::testing::TestParamInfo<ClipCase>& info) { return std::string(info.param.name); });

TEST_F(QelfxCliTest, PipesFifosAndProcessSubstitution)
{
    // Row 1 has odd sides and left-sited chroma, so all three planes have sizes of their own and a
    // pipe that delivers a frame in pieces has to be put together rightly.
    const ClipCase c = clip_cases()[1];
    const Clip clip = make_clip(c, 5u);
    write_bytes(path("in.y4m"), clip.bytes);
    const std::string pass = " -s '" + kPassThrough + "' -o - ";
    // %s marks the place of the common options and is replaced once in each line. In the FIFO line
    // the parentheses keep the & to cat alone; cat then waits until the program opens the other
    // end.
    const char* const lines[] = {
        "cat in.y4m | \"$QELFX\"" "%s-",
        "\"$QELFX\"" "%s<(cat in.y4m)",
        "cat in.y4m | \"$QELFX\"" "%s/dev/stdin",
        "mkfifo fifo && (cat in.y4m >fifo &) && \"$QELFX\"" "%sfifo",
    };
    for (const char* line : lines) {
        std::string command = line;
        command.replace(command.find("%s"), 2, pass);
        SCOPED_TRACE(command);
        // mkfifo fails on a name that exists, so the name is freed before each line.
        unlink(path("fifo").c_str());
        Outcome run = shell(command);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        double worst = 0, mean = 0;
        std::string where;
        ASSERT_EQ(run.out.size(), size_t(c.width) * c.height * 4);
        compare_with_decode(c, clip, reinterpret_cast<const uint8_t*>(run.out.data()), &worst, &mean, &where);
        EXPECT_LE(worst, 3.0) << where;
    }
    // A PNG through a pipe as well.
    const qelfx::RgbaImage image = random_image(5, 4, 8);
    write_png("in.png", image);
    Outcome png = shell("cat in.png | \"$QELFX\"" + pass + "-");
    ASSERT_EQ(png.exit_code, 0) << png.err;
    EXPECT_TRUE(std::vector<uint8_t>(png.out.begin(), png.out.end()) == image.pixels);
}

// A smooth picture (4:2:0 keeps a quarter of the chroma detail).
qelfx::RgbaImage smooth_image(int width, int height)
{
    // Red rises from 20 to 220 across, green falls from 230 to 50 downwards and blue rises from 60
    // to 180 along the diagonal. The channels and directions thus differ, and a swapped channel or
    // a flipped picture shows. max(1, ...) allows for a side of one pixel.
    qelfx::RgbaImage image;
    image.width = width;
    image.height = height;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            image.pixels.push_back(uint8_t(20 + 200 * x / std::max(1, width - 1)));
            image.pixels.push_back(uint8_t(230 - 180 * y / std::max(1, height - 1)));
            image.pixels.push_back(uint8_t(60 + 120 * (x + y) / std::max(1, width + height - 2)));
            image.pixels.push_back(255);
        }
    }
    return image;
}

// The largest difference of any colour channel; every fourth byte is alpha and is left out. Just
// the length both have in common is compared, so a difference in size has to be checked apart.
int max_difference(const qelfx::RgbaImage& a, const qelfx::RgbaImage& b)
{
    int worst = 0;
    for (size_t i = 0; i < a.pixels.size() && i < b.pixels.size(); ++i) {
        if (i % 4 != 3) {
            worst = std::max(worst, std::abs(int(a.pixels[i]) - int(b.pixels[i])));
        }
    }
    return worst;
}

TEST_F(QelfxCliTest, Y4mOutputAndBackIn)
{
    // From a PNG: 4:2:0 centred, limited range; back within 6 levels.
    const qelfx::RgbaImage image = smooth_image(31, 17);
    write_png("in.png", image);
    Outcome out = qelfx({ "-s", kPassThrough, "-o", "out.y4m", "in.png" });
    ASSERT_EQ(out.exit_code, 0) << out.err;
    const std::string y4m = read_text(path("out.y4m"));
    // A still has no frame rate, interlacing or siting to pass on. The header therefore shows what
    // the program puts in by itself: 25 frames a second, progressive, square pixels, centred
    // chroma.
    EXPECT_EQ(y4m.substr(0, y4m.find('\n')), "YUV4MPEG2 W31 H17 F25:1 Ip A1:1 C420jpeg XCOLORRANGE=LIMITED");
    Outcome back = qelfx({ "-s", kPassThrough, "-o", "back-%d.png", "out.y4m" });
    ASSERT_EQ(back.exit_code, 0) << back.err;
    const qelfx::RgbaImage again = read_png("back-1.png");
    ASSERT_EQ(again.width, 31);
    EXPECT_LE(max_difference(image, again), 6);

    // From a stream: its rate, siting and range kept, on standard output
    // with -f y4m, and decoded back within 6 levels of the first decode.
    ClipCase c = clip_cases()[1];
    // The tag and the flag have to change together: the program reads the tag, while make_clip
    // takes the codes' range from the flag.
    c.tags = "C420mpeg2 XCOLORRANGE=FULL";
    c.full_range = true;
    // The ramps are needed here, because the second pass takes chroma down to 4:2:0 once more and
    // random chroma would lose far more than 6 levels to that.
    const Clip clip = make_clip(c, 9u, true);
    write_bytes(path("in.y4m"), clip.bytes);
    // The first '-' is the value of -o, the second is the input, so the stream goes in and out
    // through the standard streams.
    Outcome stream = qelfx({ "-s", kPassThrough, "-f", "y4m", "-o", "-", "-" }, "in.y4m");
    ASSERT_EQ(stream.exit_code, 0) << stream.err;
    EXPECT_EQ(stream.out.substr(0, stream.out.find('\n')),
              "YUV4MPEG2 W35 H19 F25:1 Ip A1:1 C420mpeg2 XCOLORRANGE=FULL");
    // Both streams are decoded by the same program, so this measures what writing the stream and
    // reading it again changed. Whether the decode itself is right is left to Y4mDecodeTest.
    write_bytes(path("again.y4m"), stream.out);
    Outcome first = qelfx({ "-s", kPassThrough, "-o", "first-%d.png", "in.y4m" });
    Outcome second = qelfx({ "-s", kPassThrough, "-o", "second-%d.png", "again.y4m" });
    ASSERT_EQ(first.exit_code, 0) << first.err;
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_LE(max_difference(read_png("first-1.png"), read_png("second-1.png")), 6);
}

TEST_F(QelfxCliTest, ImageSequencesInAndOut)
{
    // seq-002 to seq-004, then a gap before seq-006.
    std::vector<qelfx::RgbaImage> frames;
    for (int n : { 2, 3, 4, 6 }) {
        // Each number has a seed of its own, so frames out of order or repeated could not match.
        frames.push_back(random_image(6, 5, 40u + unsigned(n)));
        char name[32];
        snprintf(name, sizeof(name), "seq-%03d.png", n);
        write_png(name, frames.back());
    }
    Outcome run = qelfx({ "-s", kPassThrough, "-o", "out-%03d.png", "seq-%03d.png" });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    for (int i = 0; i < 3; ++i) {
        char name[32];
        // An output takes the number of the input it came from: seq-002 gives out-002. Hence there
        // is no out-001, although frames of a y4m stream are numbered from 1.
        snprintf(name, sizeof(name), "out-%03d.png", i + 2);
        EXPECT_TRUE(read_png(name).pixels == frames[size_t(i)].pixels) << name;
    }
    EXPECT_NE(access(path("out-005.png").c_str(), F_OK), 0);
    EXPECT_NE(access(path("out-006.png").c_str(), F_OK), 0) << "read past the gap";
    EXPECT_NE(access(path("out-001.png").c_str(), F_OK), 0);
}

// The shader writes the parameter values as colours, so the raw output shows which values each
// frame was rendered with.
TEST_F(QelfxCliTest, ParametersChangeOverAClip)
{
    // Three frames at 10 frames a second: strength 0, 0.5, 1 from keys at
    // frames 0 and 2; an int key held after its last frame; frame and time.
    std::string clip = "YUV4MPEG2 W2 H2 F10:1 C444\n";
    for (int n = 0; n < 3; ++n) {
        clip += "FRAME\n" + std::string(12, '\x80');
    }
    // The picture itself is never read. The 12 bytes are three planes of 2 x 2, and the stream is
    // there to give three frames and a rate.
    write_bytes(path("in.y4m"), clip);
    write_bytes(path("params.frag"),
                "vec4 FUNCNAME(vec2 tc) {\n"
                "    return vec4(PREFIX(strength), float(PREFIX(step)) / 255.0, PREFIX(frame) / 10.0 + PREFIX(t), 1.0);\n"
                "}\n");
    Outcome run = qelfx({ "-s", "params.frag", "--float", "strength=0@0,1@2", "--int", "step=100@0,110@1",
                          "--frame-param", "frame", "--time-param", "t", "-o", "-", "in.y4m" });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.out.size(), 3u * 16u);
    // Frame 1 lies halfway between the strength keys, and 0.5 * 255 = 127.5 is taken as 128. The
    // third channel adds frame / 10 and the time, which is also frame / 10 at this rate: frame 1
    // gives 0.2, or 51, and frame 2 gives 0.4, or 102.
    const int expected[3][3] = { { 0, 100, 0 }, { 128, 110, 51 }, { 255, 110, 102 } };
    for (int n = 0; n < 3; ++n) {
        for (int c = 0; c < 3; ++c) {
            // A frame is 2 * 2 * 4 = 16 bytes, and the shader gives all its pixels the same
            // colour, so looking at the first one is enough.
            EXPECT_NEAR(uint8_t(run.out[size_t(n) * 16 + c]), expected[n][c], 1) << "frame " << n << " channel " << c;
        }
    }
}

TEST_F(QelfxCliTest, OutputFormatsVersionAndNames)
{
    write_png("in.png", smooth_image(16, 8));
    // The extension is in capitals on purpose: it has to be recognised all the same, as no -f says
    // what to write.
    Outcome jpeg = qelfx({ "-s", kPassThrough, "--quality", "80", "-o", "out.JPG", "in.png" });
    ASSERT_EQ(jpeg.exit_code, 0) << jpeg.err;
    const std::string bytes = read_text(path("out.JPG"));
    ASSERT_GE(bytes.size(), 100u);
    // A JPEG starts with FF D8 and the FF of the next marker, and ends with FF D9. The end is
    // checked as well, so that a file cut short does not pass.
    EXPECT_EQ(bytes.substr(0, 3), "\xFF\xD8\xFF") << "not a JPEG";
    EXPECT_EQ(bytes.substr(bytes.size() - 2), "\xFF\xD9");

    Outcome version = qelfx({ "--version" });
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_NE(version.out.find("qelfx "), std::string::npos) << version.out;
    EXPECT_NE(version.out.find("libQelOpenGLEffectMgr "), std::string::npos) << version.out;

    // %% is a percent sign in a single name; tiny values are values.
    Outcome percent = qelfx({ "-s", kPassThrough, "--float", "tiny=1e-40", "-o", "100%%.png", "in.png" });
    // 1e-40 is below the smallest normal float, about 1.2e-38, and a conversion may report it as
    // out of range. The option still has to accept it, and the pass-through shader not using it is
    // no failure either.
    ASSERT_EQ(percent.exit_code, 0) << percent.err;
    EXPECT_EQ(access(path("100%.png").c_str(), F_OK), 0);
}

TEST_F(QelfxCliTest, FailedWriteLeavesTheInputIntact)
{
    // Larger than the file size limit below, so every write fails half-way.
    write_png("in.png", random_image(300, 300, 3));
    const std::string before = read_text(path("in.png"));
    // Random pixels hardly compress, so the PNG stays near its 360000 bytes. bash counts ulimit -f
    // in units of 1024 bytes, which makes the limit 65536, and the y4m output would need about
    // 135000. Both writes therefore start and then run into the limit.
    ASSERT_GT(before.size(), 100000u);
    // The first output is the input itself, where a write straight into the file would destroy
    // what is being read.
    for (const char* output : { "in.png", "out.y4m" }) {
        SCOPED_TRACE(output);
        Outcome run = shell(std::string("ulimit -f 64 && \"$QELFX\" -s '") + kPassThrough + "' -o " + output +
                            " in.png");
        // Going past the limit raises SIGXFSZ, which ends a program by default. Code 1 and a
        // message thus mean that the program outlived the signal and reported the failed write
        // itself.
        EXPECT_EQ(run.exit_code, 1) << run.err;
        EXPECT_NE(run.err.find("cannot write"), std::string::npos) << run.err;
        EXPECT_EQ(read_text(path("in.png")), before) << "the input was damaged";
    }
    EXPECT_NE(access(path("out.y4m").c_str(), F_OK), 0);
    // No temporary file is left behind.
    Outcome listing = shell("ls -A");
    // The temporaries looked for are hidden names made of a dot, the target's name and a further
    // part, so ls needs -A to show them.
    EXPECT_EQ(listing.out.find(".in.png."), std::string::npos) << listing.out;
    EXPECT_EQ(listing.out.find(".out.y4m."), std::string::npos) << listing.out;
}

// Written as a plain open would, where replacing the name would be wrong: a
// FIFO keeps its reader (and stays a FIFO), a symbolic link keeps naming
// its file, an existing file keeps its permissions.
TEST_F(QelfxCliTest, OutputThroughFifosLinksAndKeptPermissions)
{
    write_png("in.png", random_image(5, 3, 4));
    // Opening a FIFO blocks until the other end is opened, so the reader has to start first and in
    // the background; the timeouts keep a failure from hanging the test. wait lets cat finish
    // before got.y4m is looked at, and test -p makes the script fail if the FIFO was replaced by a
    // file.
    Outcome fifo = shell(std::string("mkfifo out.y4m && { timeout 20 cat out.y4m > got.y4m & } && timeout 20 "
                                     "\"$QELFX\" -s '") +
                         kPassThrough + "' -o out.y4m in.png && wait && test -p out.y4m");
    EXPECT_EQ(fifo.exit_code, 0) << fifo.err;
    EXPECT_EQ(read_text(path("got.y4m")).compare(0, 16, "YUV4MPEG2 W5 H3 "), 0);

    // The target is made as an empty file first, so the link has something to point to; a link to
    // nothing is tested separately. test -L fails if the link itself was replaced by the picture.
    Outcome link = shell(std::string("mkdir real && : > real/target.png && ln -s real/target.png link.png && ") +
                         "\"$QELFX\" -s '" + kPassThrough + "' -o link.png in.png && test -L link.png");
    EXPECT_EQ(link.exit_code, 0) << link.err;
    EXPECT_EQ(read_png("real/target.png").pixels, read_png("in.png").pixels);

    // A new file put in place of the old one would get the usual permissions, wider than 600 under
    // a common umask, so a private file would become readable by others.
    Outcome mode = shell(std::string("cp in.png private.png && chmod 600 private.png && \"$QELFX\" -s '") +
                         kPassThrough + "' -o private.png in.png && stat -c %a private.png");
    EXPECT_EQ(mode.exit_code, 0) << mode.err;
    EXPECT_EQ(mode.out, "600\n");
}

// The greyscale example weights red and blue differently: the same picture
// as a stream and as a PNG gives the same grey.
TEST_F(QelfxCliTest, GreyscaleOfAStreamEqualsGreyscaleOfTheSamePng)
{
    const std::string grey = QELFX_EXAMPLES "/greyscale.frag";
    // Pure red, green and blue bars in 4:4:4 full range (Rec. 601).
    std::string clip = "YUV4MPEG2 W6 H2 F25:1 C444 XCOLORRANGE=FULL\nFRAME\n";
    // Each row is Y', Cb, Cr of one bar in full range. Red, for instance, has 0.299 * 255 = 76 as
    // its luma and the highest Cr.
    const uint8_t codes[3][3] = { { 76, 85, 255 }, { 150, 44, 21 }, { 29, 255, 107 } };
    for (int plane = 0; plane < 3; ++plane) {
        for (int i = 0; i < 12; ++i) {
            // Column i % 6 halved gives the bar, so each bar is two pixels wide and both rows are
            // alike. The plane loop is the outer one because the stream stores whole planes.
            clip += char(codes[(i % 6) / 2][plane]);
        }
    }
    write_bytes(path("bars.y4m"), clip);
    Outcome decoded = qelfx({ "-s", kPassThrough, "-o", "bars-%d.png", "bars.y4m" });
    ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
    ASSERT_EQ(rename(path("bars-1.png").c_str(), path("bars.png").c_str()), 0);
    Outcome from_stream = qelfx({ "-s", grey, "-o", "-", "bars.y4m" });
    Outcome from_png = qelfx({ "-s", grey, "-o", "-", "bars.png" });
    ASSERT_EQ(from_stream.exit_code, 0) << from_stream.err;
    ASSERT_EQ(from_png.exit_code, 0) << from_png.err;
    ASSERT_EQ(from_stream.out.size(), from_png.out.size());
    for (size_t i = 0; i < from_png.out.size(); ++i) {
        // One code is allowed because the PNG was rounded to 8 bits on its way, while the stream
        // is decoded within the run.
        EXPECT_NEAR(uint8_t(from_stream.out[i]), uint8_t(from_png.out[i]), 1) << "byte " << i;
    }
    EXPECT_NE(uint8_t(from_png.out[0]), uint8_t(from_png.out[8])) << "red and blue bars give different greys";
}

// ---------------------------------------------------------------------------
// Streams that end early or go on too long, and interrupted runs.

std::string concatenated_pngs(const std::vector<qelfx::RgbaImage>& images)
{
    // The images are joined with nothing between them, so a reader has to find each end from the
    // PNG itself.
    std::string bytes;
    for (const qelfx::RgbaImage& image : images) {
        std::vector<uint8_t> png;
        std::string error;
        EXPECT_TRUE(qelfx::encode_png(image, &png, &error)) << error;
        bytes.append(png.begin(), png.end());
    }
    return bytes;
}

// Asks the shell for a program on the PATH. Tests that need one of the outside programs skip when
// it is missing, so a machine without it still passes.
bool have_program(const char* name)
{
    return system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// PNG images one after another, as image2pipe writes them, are a sequence;
// what follows the last whole image and is no PNG ends the run with a
// message and a failure, keeping the frames before it, without reading it
// all.
TEST_F(QelfxCliTest, PngStreamOnStandardInputIsReadAsASequence)
{
    const std::vector<qelfx::RgbaImage> images = { random_image(6, 4, 11), random_image(6, 4, 12),
                                                   random_image(6, 4, 13) };
    const std::string stream = concatenated_pngs(images);
    const std::string first = concatenated_pngs({ images[0] });
    write_bytes(path("three.pngs"), stream);
    // Ten bytes are missing from the fourth image. A PNG ends with an IEND chunk of 12 bytes, so
    // the cut falls inside that chunk, after all of the picture's data. The image must not be
    // counted even so, and three frames remain.
    write_bytes(path("cut.pngs"), stream + first.substr(0, first.size() - 10));
    // An IDAT chunk that claims 2 GiB of a 6 x 4 image, where IEND was.
    write_bytes(path("forged.pngs"), first.substr(0, first.size() - 12) + std::string("\x7f\xff\xff\xf0IDAT"));
    const std::string pass = "\"$QELFX\" -s '" + kPassThrough + "' ";
    Outcome whole = shell(pass + "-o out-%d.png - < three.pngs");
    ASSERT_EQ(whole.exit_code, 0) << whole.err;
    for (int n = 1; n <= 3; ++n) {
        EXPECT_EQ(read_png("out-" + std::to_string(n) + ".png").pixels, images[size_t(n - 1)].pixels) << n;
    }
    EXPECT_NE(access(path("out-4.png").c_str(), F_OK), 0);

    // frames is the number of whole pictures that must be on standard output when the run fails,
    // each of 6 * 4 * 4 = 96 bytes.
    struct Case {
        const char* name;
        std::string line;
        int exit_code;
        long frames;
        const char* message;
    };
    // yes never stops writing, so a program that tried to read to the end would be stopped by
    // timeout, which exits with 124 and not the 1 expected. The pipeline's status is that of its
    // last command, which is the program under test here.
    const Case cases[] = {
        { "cut", pass + "-o - - < cut.pngs", 1, 3, "image 4 is cut after" },
        // Endless bytes after an image, and endless bytes inside a chunk.
        { "garbage", "{ cat three.pngs; yes; } | timeout 60 " + pass + "-o - -", 1, 3, "is not a PNG image" },
        { "forged", "{ cat forged.pngs; yes; } | timeout 60 " + pass + "-o - -", 1, 0, "more than the image" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome run = shell(c.line);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        EXPECT_EQ(run.out.size(), size_t(c.frames) * 6 * 4 * 4);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    // A file of one image with bytes after it stays that image.
    write_bytes(path("tail.png"), first + "appended");
    // Given as a file name and not on standard input, the same kind of trailing bytes is no error:
    // the run succeeds with the one image.
    Outcome tail = shell(pass + "-o - tail.png");
    EXPECT_EQ(tail.exit_code, 0) << tail.err;
    EXPECT_EQ(tail.out, std::string(images[0].pixels.begin(), images[0].pixels.end()));
}

TEST_F(QelfxCliTest, Image2pipeFromFfmpegKeepsEveryFrame)
{
    if (!have_program("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    Outcome run = shell("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=32x18:rate=25 -frames:v 50 "
                        "-f image2pipe -c:v png - | \"$QELFX\" -s '" +
                        kPassThrough + "' -o - - | wc -c");
    // The exit code is that of wc, the last command, so it says little about the program. The byte
    // count on the next line is the real check: 50 * 32 * 18 * 4 = 115200.
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(atol(run.out.c_str()), 50L * 32 * 18 * 4) << run.err;
}

// A stream cut inside a frame keeps its whole frames in the output stream,
// says where it was cut, and fails: from a file, a pipe and process
// substitution.
TEST_F(QelfxCliTest, Y4mCutMidFrameKeepsTheWholeFrames)
{
    const std::string three = y4m_stream(6, 4, 3);
    const std::string four = y4m_stream(6, 4, 4);
    // The header holds no frame count and the pictures depend on the frame number alone, so the
    // stream of four begins with the very bytes of the stream of three. The cut leaves those, the
    // fourth FRAME line of 6 bytes and 10 of its 24 luma bytes. The message calls that frame 3, as
    // it counts from 0.
    write_bytes(path("cut.y4m"), four.substr(0, three.size() + 6 + 10));
    const std::string pass = "\"$QELFX\" -s '" + kPassThrough + "' -o out.y4m ";
    for (const std::string& line : { pass + "cut.y4m", "cat cut.y4m | " + pass + "-", pass + "<(cat cut.y4m)" }) {
        SCOPED_TRACE(line);
        // The output of the line before is removed, so it cannot pass for this one's.
        unlink(path("out.y4m").c_str());
        Outcome run = shell(line);
        EXPECT_EQ(run.exit_code, 1) << run.err;
        EXPECT_NE(run.err.find("cut in frame 3: truncated in the Y' plane (10 of 24 bytes)"), std::string::npos)
            << run.err;
        const std::string out = read_text(path("out.y4m"));
        size_t frames = 0;
        for (size_t at = out.find("FRAME\n"); at != std::string::npos; at = out.find("FRAME\n", at + 1)) {
            ++frames;
        }
        EXPECT_EQ(frames, 3u);
        // Besides the header line, each frame is 6 bytes of FRAME line, 24 of luma and two chroma
        // planes of 3 x 2, so 42 bytes. An exact size shows that nothing of the cut frame was
        // written.
        EXPECT_EQ(out.size(), out.find('\n') + 1 + 3 * (6 + 24 + 2 * 6));
    }
}

// SIGINT, SIGTERM and SIGHUP remove the hidden temporary output and end the
// run with the signal's own status.
TEST_F(QelfxCliTest, SignalsRemoveTheTemporaryOutput)
{
    write_bytes(path("frames.y4m"), y4m_stream(64, 32, 3));
    for (const char* signal_name : { "INT", "TERM", "HUP" }) {
        // The script holds the FIFO's write end open on descriptor 3, so after three frames the
        // run waits for more and is still busy when the signal comes. It polls up to 600 times,
        // 0.1 s apart, for the hidden temporary, because a signal sent sooner would find nothing
        // to remove. The listing comes after wait, when the run has ended.
        SCOPED_TRACE(signal_name);
        // Job control, so that the background run does not ignore SIGINT.
        Outcome run = shell(std::string("set -m; rm -f fifo; mkfifo fifo; \"$QELFX\" -s '") + kPassThrough +
                            "' -o out.y4m fifo & q=$!; exec 3>fifo; cat frames.y4m >&3; "
                            "for i in $(seq 600); do ls -A | grep -q '^\\.out\\.y4m\\.' && break; sleep 0.1; done; "
                            "sleep 0.5; kill -s " +
                            signal_name + " $q; wait $q; echo status $?; exec 3>&-; ls -A");
        // A shell reports a child ended by a signal as 128 plus its number, so 130, 143 and 129
        // are expected. A program that tidied up and then called exit with a code of its own would
        // not give these.
        EXPECT_NE(run.out.find("status " + std::to_string(128 + (std::string(signal_name) == "INT"    ? 2
                                                                 : std::string(signal_name) == "TERM" ? 15
                                                                                                      : 1))),
                  std::string::npos)
            << run.out << run.err;
        EXPECT_EQ(run.out.find(".out.y4m."), std::string::npos) << run.out;
        // The unfinished stream must not appear under its real name either.
        EXPECT_EQ(run.out.find("out.y4m\n"), std::string::npos) << run.out;
    }
}

// Existing targets are treated as cp treats them: a write-protected file is
// refused (as root too) unless --force, a hard-linked file keeps its links
// (the finished output is copied into it), a dangling symbolic link is
// written through to the file it names.
TEST_F(QelfxCliTest, ExistingTargetsKeepProtectionLinksAndSymbolicLinks)
{
    write_png("in.png", random_image(5, 3, 21));
    write_png("old.png", random_image(2, 2, 22));
    // The command ends in -o, so each use below appends the target's name and, where needed,
    // further options.
    const std::string run_on = "\"$QELFX\" -s '" + kPassThrough + "' in.png -o ";
    Outcome refused = shell("cp old.png ro.png && chmod 444 ro.png && " + run_on + "ro.png");
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("ro.png: the file is write-protected (--force replaces it)"), std::string::npos)
        << refused.err;
    // The old picture is 2 wide and the new one 5, so the width tells which of them is in the
    // file.
    EXPECT_EQ(read_png("ro.png").width, 2);
    Outcome forced = shell(run_on + "ro.png --force && stat -c %a ro.png");
    EXPECT_EQ(forced.exit_code, 0) << forced.err;
    // --force lifts the refusal but does not change the mode: the replaced file is still
    // write-protected.
    EXPECT_EQ(forced.out, "444\n");
    EXPECT_EQ(read_png("ro.png").pixels, read_png("in.png").pixels);

    Outcome linked = shell("cp old.png a.png && ln a.png b.png && " + run_on +
                           "a.png && stat -c '%h %i' a.png && stat -c '%h %i' b.png");
    EXPECT_EQ(linked.exit_code, 0) << linked.err;
    const size_t line_end = linked.out.find('\n');
    EXPECT_EQ(linked.out.compare(0, 2, "2 "), 0) << linked.out;
    // stat prints the link count and inode of each name on a line of its own. Two equal lines that
    // start with 2 mean that both names still lead to one file; a file renamed over a.png would
    // leave b.png on the old inode with a count of 1.
    EXPECT_EQ(linked.out.substr(0, line_end + 1), linked.out.substr(line_end + 1)) << linked.out;
    EXPECT_EQ(read_png("b.png").pixels, read_png("in.png").pixels);

    Outcome dangling = shell("mkdir real && ln -s real/new.png dangling.png && " + run_on +
                             "dangling.png && test -L dangling.png");
    EXPECT_EQ(dangling.exit_code, 0) << dangling.err;
    // The link's folder exists but its target does not, so the run had to create real/new.png and
    // keep the link.
    EXPECT_EQ(read_png("real/new.png").pixels, read_png("in.png").pixels);
    Outcome listing = shell("ls -A . real");
    EXPECT_EQ(listing.out.find(".png."), std::string::npos) << listing.out;
}

// Where no temporary can be made beside the target, the target is written
// in place, and removed again when that write fails.
TEST_F(QelfxCliTest, NoRoomForATemporaryWritesInPlace)
{
    write_png("in.png", random_image(300, 200, 23));
    const std::string run_on = "\"$QELFX\" -s '" + kPassThrough + "' in.png -o ";
    // A temporary's name is the target's with more added, and common Linux file systems allow 255
    // bytes in a name. At 255 the target just fits and a temporary cannot; the shorter lengths
    // come close to the limit from below.
    for (size_t length : { 248, 251, 255 }) {
        const std::string name = std::string(length - 4, 'n') + ".png";
        SCOPED_TRACE(length);
        Outcome run = shell(run_on + name);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(read_png(name).pixels, read_png("in.png").pixels);
        unlink(path(name).c_str());
    }
    // 251 + 4 = 255 bytes, so this stream has to be written in place. At 300 x 200 it needs about
    // 90000 bytes and the limit is 16384, which makes the write fail when part of the file is
    // already there.
    const std::string long_stream = std::string(251, 'y') + ".y4m";
    Outcome failed = shell("ulimit -f 16 && " + run_on + long_stream);
    EXPECT_EQ(failed.exit_code, 1) << failed.err;
    EXPECT_NE(failed.err.find("cannot write"), std::string::npos) << failed.err;
    EXPECT_NE(access(path(long_stream).c_str(), F_OK), 0) << "the half-written stream is left";

    // A writable file in a folder its user cannot write to; root writes
    // there anyway, so another user runs it.
    if (geteuid() == 0 && !have_program("setpriv")) {
        GTEST_SKIP() << "running as root without setpriv to run as another user";
    }
    // As root the program runs under an unprivileged user id, since permissions would not stop
    // root. Otherwise the test's own user will do.
    const std::string as_user = geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    // mkdtemp makes the scratch directory accessible to its owner alone, so it is opened first or
    // the other user could not enter it. Mode 555 on the folder rules out a temporary or a rename
    // there, while 666 on the file still lets it be written.
    Outcome folder = shell("chmod 755 . && mkdir locked && cp in.png locked/file.png && chmod 666 locked/file.png "
                           "&& chmod 555 locked && " +
                           as_user + run_on + "locked/file.png");
    EXPECT_EQ(folder.exit_code, 0) << folder.err;
    EXPECT_EQ(read_png("locked/file.png").pixels, read_png("in.png").pixels);
    // A user other than root cannot delete from a folder without write permission, so it is given
    // back here or TearDown's rm would fail.
    chmod(path("locked").c_str(), 0755);
}

// A FIFO as the shader is refused without waiting for a writer.
TEST_F(QelfxCliTest, FifoAsShaderIsRefusedWithoutBlocking)
{
    write_png("in.png", random_image(4, 4, 31));
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here. If the
    // program did wait, timeout would end it with 124 in place of 1.
    Outcome run = shell("mkfifo shader.frag && timeout 60 \"$QELFX\" -s shader.frag -o out.png in.png");
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.err.find("cannot read shader shader.frag: not a regular file"), std::string::npos) << run.err;
}

// A stream header may promise the largest size: nothing of that size is
// made before a frame brings it.
TEST_F(QelfxCliTest, HugeStreamHeaderCostsNothingBeforeAFrame)
{
    // The braces keep the & to the program alone, so that $! and descriptor 3 belong to the shell
    // that goes on. Polling wchan until it names a pipe shows that the program has read the header
    // and is asleep waiting for bytes. Then VmHWM, the peak resident size, is printed, and closing
    // descriptor 3 ends the stream.
    Outcome run = shell(std::string("mkfifo in.y4m && { \"$QELFX\" -s '") + kPassThrough +
                        "' -o - in.y4m >/dev/null & } && q=$! && exec 3>in.y4m && "
                        "printf 'YUV4MPEG2 W16384 H16384 F25:1 C420jpeg\\nFRAME\\n' >&3 && "
                        // Until it waits for the frame's bytes.
                        "for i in $(seq 1200); do grep -q pipe /proc/$q/wchan && break; sleep 0.1; done && "
                        "awk '/^VmHWM:/ { print $2 }' /proc/$q/status && exec 3>&- && wait $q");
    // The script ends in wait, so this is the program's own exit code. The frame has begun but
    // none of its 16384 * 16384 = 268435456 luma bytes arrived, and that is what the message must
    // say.
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.err.find("frame 0: truncated in the Y' plane (0 of 268435456 bytes)"), std::string::npos)
        << run.err;
    // A frame of the size is 256 MiB of luma alone, its RGBA 1 GiB.
    ASSERT_FALSE(run.out.empty());
    // VmHWM is in kB, so the bound is 200 MiB: above what the program itself needs, and below the
    // 256 MiB that a buffer for the luma plane alone would take once it was filled.
    EXPECT_LT(atol(run.out.c_str()), 200L * 1024) << "peak kB while waiting for the frame: " << run.out;
}

// ---------------------------------------------------------------------------
// Inputs users have, and how much of them is used.

// ffmpeg's yuva444p (C444alpha): the alpha plane reaches the shader as the
// RGBA input's alpha, and a y4m output carries it back.
TEST_F(QelfxCliTest, Y4mAlphaPlaneGoesInAndComesBack)
{
    std::string clip = "YUV4MPEG2 W4 H2 F25:1 Ip A1:1 C444alpha XCOLORRANGE=FULL\nFRAME\n";
    // The length is given because the first byte is a NUL, which would otherwise end the string at
    // once. The values include 0 and 255 and differ from pixel to pixel, so a shifted or constant
    // alpha shows.
    const std::string alpha("\x00\x40\x80\xff\x10\x20\xc0\xfe", 8);
    clip += std::string(8, '\x60') + std::string(8, '\x80') + std::string(8, '\x80') + alpha;
    write_bytes(path("in.y4m"), clip);
    Outcome stream = qelfx({ "-s", kPassThrough, "-o", "out.y4m", "in.y4m" });
    ASSERT_EQ(stream.exit_code, 0) << stream.err;
    const std::string out = read_text(path("out.y4m"));
    EXPECT_EQ(out.substr(0, out.find('\n')), "YUV4MPEG2 W4 H2 F25:1 Ip A1:1 C444alpha XCOLORRANGE=FULL");
    // The alpha plane is the last of the four, so the file's last 8 bytes are the alpha of its 4 x
    // 2 pixels.
    EXPECT_EQ(out.substr(out.size() - 8), alpha);
    Outcome raw = qelfx({ "-s", kPassThrough, "-o", "-", "in.y4m" });
    ASSERT_EQ(raw.exit_code, 0) << raw.err;
    ASSERT_EQ(raw.out.size(), 32u);
    for (size_t i = 0; i < 8; ++i) {
        // Alpha has to come back exactly, as no matrix touches it. The grey may be one code off
        // from the conversion to RGB.
        EXPECT_EQ(raw.out[i * 4 + 3], alpha[i]) << i;
        EXPECT_NEAR(uint8_t(raw.out[i * 4]), 0x60, 1) << i;
    }
    if (!have_program("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    // ffmpeg writes a y4m pixel format outside the common ones only with -strict -1. The second
    // ffmpeg shows that another reader accepts the stream; yuva444p has four samples a pixel,
    // hence the factor 4 in the expected count.
    Outcome pipeline = shell("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=32x18:rate=25 -frames:v 3 "
                             "-vf format=yuva444p -strict -1 -f yuv4mpegpipe - | \"$QELFX\" -s '" +
                             kPassThrough +
                             "' -f y4m -o - - | ffmpeg -nostdin -loglevel error -f yuv4mpegpipe -i - "
                             "-f rawvideo -pix_fmt yuva444p - | wc -c");
    ASSERT_EQ(pipeline.exit_code, 0) << pipeline.err;
    EXPECT_EQ(atol(pipeline.out.c_str()), 3L * 32 * 18 * 4) << pipeline.err;
}

TEST_F(QelfxCliTest, JpegInputFromAFileAndAPipe)
{
    const qelfx::RgbaImage image = smooth_image(24, 16);
    std::vector<uint8_t> jpeg;
    std::string error;
    ASSERT_TRUE(qelfx::encode_jpeg(image, 95, &jpeg, &error)) << error;
    write_bytes(path("in.jpg"), std::string(jpeg.begin(), jpeg.end()));
    for (const std::string& line : { std::string("\"$QELFX\" -s '") + kPassThrough + "' -o out.png in.jpg",
                                     std::string("cat in.jpg | \"$QELFX\" -s '") + kPassThrough + "' -o out.png -" }) {
        SCOPED_TRACE(line);
        // Both lines write the same name, so the first one's picture is removed before the second
        // line runs.
        unlink(path("out.png").c_str());
        Outcome run = shell(line);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const qelfx::RgbaImage out = read_png("out.png");
        ASSERT_EQ(out.width, 24);
        // A smooth picture at quality 95 stays within a few levels.
        EXPECT_LE(max_difference(out, image), 8);
        // JPEG has no alpha, so the pixels have to be opaque. max_difference leaves alpha out and
        // would not notice.
        EXPECT_EQ(out.pixels[3], 255);
    }
}

// With -f the format is known, whatever the output is called.
TEST_F(QelfxCliTest, FormatOptionNamesTheOutputsFormat)
{
    write_png("in.png", random_image(4, 2, 41));
    // /dev/null has no extension to tell a format by and is no regular file, so -f has to be
    // enough and the output has to be opened as it is.
    Outcome null = qelfx({ "-s", kPassThrough, "-f", "y4m", "-o", "/dev/null", "in.png" });
    EXPECT_EQ(null.exit_code, 0) << null.err;
    Outcome raw = qelfx({ "-s", kPassThrough, "-f", "raw", "-o", "frames.rgba", "in.png" });
    EXPECT_EQ(raw.exit_code, 0) << raw.err;
    const qelfx::RgbaImage in = read_png("in.png");
    EXPECT_EQ(read_text(path("frames.rgba")), std::string(in.pixels.begin(), in.pixels.end()));
    // The FIFO is called just out, without an extension. The error table refuses that name without
    // -f, and here it works because the format is given.
    Outcome fifo = shell(std::string("mkfifo out && { timeout 20 cat out > got & } && timeout 20 \"$QELFX\" -s '") +
                         kPassThrough + "' -f y4m -o out in.png && wait");
    EXPECT_EQ(fifo.exit_code, 0) << fifo.err;
    EXPECT_EQ(read_text(path("got")).compare(0, 16, "YUV4MPEG2 W4 H2 "), 0);
}

// A single image name takes a stream of one frame; a second frame is
// refused when it comes, and the first image stays written.
TEST_F(QelfxCliTest, OneFrameStreamToOneImage)
{
    write_bytes(path("one.y4m"), y4m_stream(4, 4, 1));
    write_bytes(path("two.y4m"), y4m_stream(4, 4, 2));
    const std::string pass = "\"$QELFX\" -s '" + kPassThrough + "' -o out.png -";
    Outcome one = shell("cat one.y4m | " + pass);
    EXPECT_EQ(one.exit_code, 0) << one.err;
    EXPECT_EQ(read_png("out.png").width, 4);
    unlink(path("out.png").c_str());
    Outcome two = shell("cat two.y4m | " + pass);
    // From a pipe the second frame cannot be known beforehand, so this is a failure during the
    // run, with code 1. A named file with too many frames is refused with code 2, as
    // StreamOfThreeToOneFile in the error table shows.
    EXPECT_EQ(two.exit_code, 1) << two.err;
    EXPECT_NE(two.err.find("output out.png holds one image, but a second frame came"), std::string::npos) << two.err;
    EXPECT_EQ(read_png("out.png").width, 4);
    // The file holds two frames, but --frames 1 limits the run to one, so a single image name is
    // allowed.
    Outcome first = qelfx({ "-s", kPassThrough, "--frames", "1", "-o", "first.png", "two.y4m" });
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(read_png("first.png").width, 4);
}

// --frames takes at most N; --first-frame moves keyed values, the frame
// number and the time along, as for a clip cut upstream.
TEST_F(QelfxCliTest, FramesAndFirstFrame)
{
    std::string clip = "YUV4MPEG2 W2 H2 F10:1 C444\n";
    for (int n = 0; n < 4; ++n) {
        clip += "FRAME\n" + std::string(12, '\x80');
    }
    write_bytes(path("in.y4m"), clip);
    write_bytes(path("params.frag"), "vec4 FUNCNAME(vec2 tc) {\n"
                                     "    return vec4(PREFIX(ramp), PREFIX(frame) / 255.0, PREFIX(t) / 10.0, 1.0);\n"
                                     "}\n");
    Outcome run = qelfx({ "-s", "params.frag", "--float", "ramp=0@0,1@20", "--frame-param", "frame", "--time-param",
                          "t", "--frames", "3", "--first-frame", "10", "-o", "-", "in.y4m" });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Three frames from a stream of four: --frames leaves out the last one.
    ASSERT_EQ(run.out.size(), 3u * 16u);
    for (int n = 0; n < 3; ++n) {
        // The first output frame counts as frame 10. It should show a ramp of 10 / 20, or 127.5, a
        // frame number of 10, and a time of 1 s, which the shader divides by 10 to give 25.5.
        const int frame = 10 + n;
        EXPECT_NEAR(uint8_t(run.out[size_t(n) * 16]), frame / 20.0 * 255, 1) << n;
        EXPECT_NEAR(uint8_t(run.out[size_t(n) * 16 + 1]), frame, 1) << n;
        EXPECT_NEAR(uint8_t(run.out[size_t(n) * 16 + 2]), frame / 10.0 / 10.0 * 255, 1) << n;
    }
}

// Mixed interlacing goes out as unknown, which ffmpeg reads; the frames
// carry no tags of their own.
TEST_F(QelfxCliTest, MixedInterlacingWritesWhatFfmpegReads)
{
    std::string clip = "YUV4MPEG2 W4 H2 F25:1 Im A1:1 C444\n";
    for (int n = 0; n < 2; ++n) {
        // These frame headers carry a tag of their own, which the reader has to step over to find
        // the 24 bytes of pixels.
        clip += "FRAME Ip\n" + std::string(24, '\x80');
    }
    write_bytes(path("in.y4m"), clip);
    Outcome run = qelfx({ "-s", kPassThrough, "-o", "out.y4m", "in.y4m" });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::string out = read_text(path("out.y4m"));
    EXPECT_EQ(out.substr(0, out.find('\n')), "YUV4MPEG2 W4 H2 F25:1 I? A1:1 C444 XCOLORRANGE=LIMITED");
    if (!have_program("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    Outcome read = shell("ffmpeg -nostdin -loglevel error -i out.y4m -f rawvideo - | wc -c");
    EXPECT_EQ(read.exit_code, 0) << read.err;
    // At 4 x 2 in 4:4:4 a frame is 24 bytes, so 48 shows that ffmpeg took both frames and kept the
    // format.
    EXPECT_EQ(atol(read.out.c_str()), 2L * 24) << read.err;
}

// ---------------------------------------------------------------------------
// What it tells the user.

// A parameter the snippet uses that no option declares is named once, with
// the option that declares it, in place of the compiler's lines; a snippet
// refused for another reason keeps them.
TEST_F(QelfxCliTest, UndeclaredParameterNamesItsOption)
{
    write_png("in.png", random_image(4, 4, 51));
    // Of its three PREFIX names just tint may be reported: commented stands in a comment, and own
    // is a function the snippet defines itself. The expected advice is --vec3, in keeping with the
    // .rgb that is read from tint.
    write_bytes(path("tint.frag"), "// PREFIX(commented) is no use\n"
                                   "float PREFIX(own)(float x) { return x; }\n"
                                   "vec4 FUNCNAME(vec2 tc) {\n"
                                   "    return vec4(INPUT(tc).rgb * PREFIX(tint).rgb * PREFIX(own)(1.0), 1.0);\n"
                                   "}\n");
    // Here the unknown name is an ordinary one and not a parameter, so no option could help and
    // the compiler's own message has to stay.
    write_bytes(path("typo.frag"), "float PREFIX(own)(float x) { return x; }\n"
                                   "vec4 FUNCNAME(vec2 tc) { return INPUT(tc) * PREFIX(own)(no_such); }\n");
    struct Case {
        std::vector<std::string> args;
        const char* said;
        const char* not_said;
    };
    // The example without its declaration, which would give strength its
    // default.
    std::string vignette = read_text(QELFX_EXAMPLES "/vignette.frag");
    const size_t declaration = vignette.find("// @param");
    ASSERT_NE(declaration, std::string::npos);
    // The text is erased up to the line's end but the line break stays, so the lines after it keep
    // their numbers.
    vignette.erase(declaration, vignette.find('\n', declaration) - declaration);
    write_bytes(path("vignette.frag"), vignette);
    const Case cases[] = {
        { { "-s", "vignette.frag" },
          "vignette.frag uses PREFIX(strength), which no option declares: add --float strength=VALUE\n",
          "undeclared" },
        { { "-s", "tint.frag", "--float", "gain=1" },
          "tint.frag uses PREFIX(tint), which no option declares: add --vec3 tint=A,B,C\n",
          "undeclared" },
        { { "-s", "typo.frag" }, "`no_such' undeclared", "which no option declares" },
    };
    // The third case looks for the GLSL compiler's own wording, quotes included, so that text
    // depends on the driver in use.
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), { "-o", "out.png", "in.png" });
        Outcome run = qelfx(args);
        SCOPED_TRACE(args[1]);
        EXPECT_EQ(run.exit_code, 1) << run.err;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find(c.not_said), std::string::npos) << run.err;
    }
}

// The library's warnings reach the user without --verbose; its capability
// report does not.
TEST_F(QelfxCliTest, LibraryWarningsWithoutVerbose)
{
    write_png("in.png", random_image(4, 4, 52));
    // The variable is set for this one command. It and the unused parameter give one warning each,
    // from two different places, and the run succeeds in spite of both.
    Outcome run = shell(std::string("QEL_OPENGL_EFFECT_TASK_TIMEOUT_MS=soon \"$QELFX\" -s '") + kPassThrough +
                        "' --float unused=1 -o out.png in.png");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("QEL_OPENGL_EFFECT_TASK_TIMEOUT_MS=\"soon\" ignored"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("does not use the float parameter \"unused\""), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("OpenGL Properties"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Read-back:"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("[GLSL]"), std::string::npos) << run.err;
    // The same report that had to be absent above is looked for with --verbose, which shows that
    // the text searched for is really what the library prints.
    Outcome verbose = qelfx({ "-s", kPassThrough, "--verbose", "-o", "out.png", "in.png" });
    EXPECT_NE(verbose.err.find("OpenGL Properties"), std::string::npos) << verbose.err;
}

// A sequence that stops at a gap says how far it got and what was missing.
TEST_F(QelfxCliTest, SequenceStoppingAtAGapSaysWhere)
{
    for (int n : { 0, 1, 2, 4, 5 }) {
        char name[32];
        snprintf(name, sizeof(name), "seq-%03d.png", n);
        write_png(name, random_image(3, 2, uint32_t(60 + n)));
    }
    // The input starts at 0, so the outputs are out-0 to out-2. Stopping at a gap is no failure:
    // the code is 0 and the message alone tells of it.
    Outcome run = qelfx({ "-s", kPassThrough, "-o", "out-%d.png", "seq-%03d.png" });
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("seq-%03d.png: 3 files read (seq-000.png to seq-002.png); seq-003.png is missing, so "
                           "seq-004.png and what follows it are not read"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(access(path("out-2.png").c_str(), F_OK), 0);
    EXPECT_NE(access(path("out-3.png").c_str(), F_OK), 0);
    // The first run's three outputs are a sequence without a gap, so running over them must give
    // no message about missing files.
    Outcome whole = qelfx({ "-s", kPassThrough, "-o", "all-%d.png", "out-%d.png" });
    EXPECT_EQ(whole.exit_code, 0) << whole.err;
    EXPECT_EQ(whole.err.find("missing"), std::string::npos) << whole.err;
}

// ---------------------------------------------------------------------------
// Declared parameters and the shader forms.

// --describe prints every declared parameter of the examples, and the form
// and inputs of a file of each form; it needs no input.
TEST_F(QelfxCliTest, DescribePrintsTheFormAndEveryDeclaredParameter)
{
    // lines holds pieces that must each occur somewhere in the output. They end in a line break,
    // so a line with something more at its end does not match.
    struct Case {
        std::string shader;
        std::vector<std::string> lines;
    };
    const std::string data = QELFX_FORM_DATA;
    const Case cases[] = {
        { QELFX_EXAMPLES "/vignette.frag",
          { "snippet form, the inputs given, 1 declared parameter\n",
            "  float strength = 0.5 min 0 max 1 step 0.01 label \"Strength\"\n" } },
        { QELFX_EXAMPLES "/crossfade.frag",
          { "snippet form, the inputs given, 1 declared parameter\n",
            "  float mix = 0.5 min 0 max 1 step 0.01 label \"Mix\"\n" } },
        { QELFX_EXAMPLES "/greyscale.frag", { "snippet form, the inputs given, 0 declared parameters\n" } },
        { data + "/gl-transitions/directionalwipe.glsl",
          { "gl-transitions form, 2 inputs, 3 declared parameters\n",
            "  float progress = 0 min 0 max 1 label \"progress\"  (set per frame by the host)\n",
            "  vec2 direction = (1, -1) label \"direction\"\n", "  float smoothness = 0.5 label \"smoothness\"\n" } },
        { data + "/isf/channel.fs",
          { "ISF form, 1 input, 1 declared parameter\n", "  int mode = 2 min 0 max 2 step 1 label \"mode\"\n" } },
        { data + "/shadertoy/coordinates.glsl",
          { "Shadertoy form, no input read (one sets the size), 1 declared parameter\n",
            "  vec3 iResolution = (320, 200, 1) label \"iResolution\"  (from the output size unless set)\n" } },
    };
    for (const Case& c : cases) {
        // --size matters for the Shadertoy file alone: its iResolution must show as (320, 200, 1),
        // taken from the output size.
        Outcome run = qelfx({ "--describe", "-s", c.shader, "--size", "320x200" });
        SCOPED_TRACE(c.shader);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out.find(c.shader + ": "), 0u) << run.out;
        for (const std::string& line : c.lines) {
            EXPECT_NE(run.out.find(line), std::string::npos) << run.out;
        }
    }
    write_bytes(path("broken.frag"), "// @param float a = 1\n// @param float b = oops\n"
                                     "vec4 FUNCNAME(vec2 tc) { return INPUT(tc); }\n");
    // One bad declaration does not spoil the rest: the run succeeds, lists a alone and counts 1,
    // while b is reported on standard error with its line.
    Outcome broken = qelfx({ "--describe", "-s", path("broken.frag") });
    EXPECT_EQ(broken.exit_code, 0) << broken.err;
    EXPECT_NE(broken.out.find("1 declared parameter\n  float a = 1 label \"a\"\n"), std::string::npos) << broken.out;
    EXPECT_NE(broken.err.find("broken.frag:2: parameter declaration skipped: expected a value after =, found "
                              "\"oops\""),
              std::string::npos)
        << broken.err;
}

// A declared default applies unless an option sets the value.
TEST_F(QelfxCliTest, DeclaredDefaultsApplyUnlessAnOptionSetsThem)
{
    write_png("in.png", random_image(16, 12, 61));
    const std::string vignette = QELFX_EXAMPLES "/vignette.frag";
    ASSERT_EQ(qelfx({ "-s", vignette, "-o", "default.png", "in.png" }).exit_code, 0);
    ASSERT_EQ(qelfx({ "-s", vignette, "--float", "strength=0.5", "-o", "half.png", "in.png" }).exit_code, 0);
    ASSERT_EQ(qelfx({ "-s", vignette, "--float", "strength=0", "-o", "none.png", "in.png" }).exit_code, 0);
    const qelfx::RgbaImage in = read_png("in.png");
    EXPECT_EQ(read_png("default.png").pixels, read_png("half.png").pixels);
    EXPECT_EQ(read_png("none.png").pixels, in.pixels);
    // Half strength must change the picture. Without this check, a shader that ignored strength
    // would pass the two comparisons above.
    EXPECT_NE(read_png("half.png").pixels, in.pixels);
    // strength is a float, and an int option of the same name is refused as a usage error, even
    // though 1 could be read as a float.
    Outcome wrong = qelfx({ "-s", vignette, "--int", "strength=1", "-o", "x.png", "in.png" });
    EXPECT_EQ(wrong.exit_code, 2);
    EXPECT_NE(wrong.err.find("parameter strength is declared as float: give it with --float"), std::string::npos)
        << wrong.err;
}

// Each form runs with -s, told from its text and name; PNG rows are top
// first, the forms count from the bottom: their top row is the file's first.
TEST_F(QelfxCliTest, EveryFormRunsWithItsDefaults)
{
    const int w = 16, h = 12;
    const qelfx::RgbaImage a = random_image(w, h, 62), b = random_image(w, h, 63);
    write_png("a.png", a);
    write_png("b.png", b);
    const std::string data = QELFX_FORM_DATA;
    struct Case {
        // expected gives the value for column x, row y from the top and channel c, on the scale of
        // 0 to 255 and unrounded.
        std::vector<std::string> args;
        std::function<double(int, int, int)> expected;
    };
    auto at = [&](const qelfx::RgbaImage& image, int x, int y, int c) { return double(image.pixels[(size_t(y) * w + x) * 4 + c]); };
    // invert and brightness must leave alpha as it was, so the fourth channel has a rule of its
    // own there. The brightness file is run without an option and should halve the colours, so the
    // factor comes from its declared default.
    const Case cases[] = {
        { { "-s", data + "/gl-transitions/fade.glsl", "--float", "progress=0.25", "a.png", "b.png" },
          [&](int x, int y, int c) { return 0.75 * at(a, x, y, c) + 0.25 * at(b, x, y, c); } },
        { { "-s", data + "/isf/invert.fs", "a.png" },
          [&](int x, int y, int c) { return c == 3 ? at(a, x, y, c) : 255.0 - at(a, x, y, c); } },
        { { "-s", data + "/isf/brightness.fs", "a.png" },
          [&](int x, int y, int c) { return c == 3 ? at(a, x, y, c) : 0.5 * at(a, x, y, c); } },
        { { "-s", data + "/shadertoy/coordinates.glsl", "a.png" },
          [&](int x, int y, int c) {
              // Coordinates are taken at pixel centres, and y is turned round because row 0 is the
              // top. The first pixel should be 0.5 / 16 * 255 = 8 in red and (1 - 0.5 / 12) * 255
              // = 244 in green.
              const double v[4] = { (x + 0.5) / w, 1.0 - (y + 0.5) / h, 0.5, 1.0 };
              return 255.0 * v[c];
          } },
        { { "-s", data + "/shadertoy/time.glsl", "--float", "iTime=2.5", "a.png" },
          [&](int, int, int c) { return c == 0 ? 127.5 : c == 3 ? 255.0 : 0.0; } },
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // Every row starts with -s and the shader, so position 2 is right behind them and ahead of
        // the row's other options and inputs.
        args.insert(args.begin() + 2, { "-o", "out.png" });
        SCOPED_TRACE(args[1]);
        Outcome run = qelfx(args);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const qelfx::RgbaImage out = read_png("out.png");
        ASSERT_EQ(out.width, w);
        double worst = 0;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                for (int ch = 0; ch < 4; ++ch) {
                    worst = std::max(worst, std::fabs(at(out, x, y, ch) - c.expected(x, y, ch)));
                }
            }
        }
        // 8-bit output of float arithmetic: a code of rounding.
        EXPECT_LE(worst, 1.0);
    }
    // The form fixes the number of inputs, so one picture for a two-input transition is a usage
    // error with code 2.
    Outcome few = qelfx({ "-s", data + "/gl-transitions/fade.glsl", "-o", "out.png", "a.png" });
    EXPECT_EQ(few.exit_code, 2);
    EXPECT_NE(few.err.find("fade.glsl (gl-transitions form) reads 2 inputs; 1 given"), std::string::npos) << few.err;
    write_bytes(path("sound.glsl"), "void mainImage(out vec4 c, in vec2 p) { c = vec4(1.0); }\n"
                                    "vec2 mainSound(int s, float t) { return vec2(0.0); }\n");
    // The file has a picture pass that would compile, but it is refused as a whole because of the
    // sound pass beside it.
    Outcome refused = qelfx({ "-s", path("sound.glsl"), "-o", "out.png", "a.png" });
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("uses a sound pass (mainSound), which the library cannot render"), std::string::npos)
        << refused.err;
}

} // namespace

// ---------------------------------------------------------------------------
// More than 8 bits: 16-bit PNG and rgba64le out, and y4m out at a depth and
// chroma format other than the input's.

qelfx::Rgba64Image random_image16(int width, int height, uint32_t seed)
{
    qelfx::Rgba64Image image;
    image.width = width;
    image.height = height;
    // Eight bytes a pixel: four channels of two bytes, joined below with the low byte first.
    const std::vector<uint8_t> bytes = random_bytes(size_t(width) * height * 8, seed);
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        image.pixels.push_back(uint16_t(bytes[i] | bytes[i + 1] << 8));
    }
    return image;
}

// Vectors of different length give 65536, more than two 16-bit values can differ by, so a wrong
// size fails every bound.
int max_difference16(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b)
{
    int worst = a.size() == b.size() ? 0 : 65536;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    }
    return worst;
}

// Reads low byte first, the order of rgba64le. char may be signed, and without the casts a byte of
// 0xFF would become -1 and set all the bits above it.
std::vector<uint16_t> words_of(const std::string& bytes)
{
    std::vector<uint16_t> words;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        words.push_back(uint16_t(uint8_t(bytes[i]) | uint8_t(bytes[i + 1]) << 8));
    }
    return words;
}

// A 16-bit picture keeps its 16 bits through the pass-through effect, as a
// PNG and as rgba64le words, from a still and from a PNG stream; an 8-bit
// one with --depth 16 comes out widened. Within 2 of 65535: the 16-bit
// input and output are each rounded once in normalised 16-bit texels
// around float intermediates; 8 bits anywhere on the way would cost 128.
TEST_F(QelfxCliTest, SixteenBitPicturesKeepTheirSixteenBits)
{
    const qelfx::Rgba64Image image = random_image16(23, 7, 3);
    std::string error;
    ASSERT_TRUE(qelfx::write_png_file(path("in16.png"), image, &error)) << error;

    Outcome png = qelfx({ "-s", kPassThrough, "-o", "out.png", "in16.png" });
    ASSERT_EQ(png.exit_code, 0) << png.err;
    const std::string bytes = read_text(path("out.png"));
    ASSERT_GT(bytes.size(), 24u);
    // Byte 24 of a PNG is its bit depth: 8 bytes of signature, 4 of length and 4 of chunk type,
    // then 4 each of width and height. The file is looked at directly because a reader may widen 8
    // bits to 16 and hide the difference.
    EXPECT_EQ(int(uint8_t(bytes[24])), 16) << "bit depth of the PNG written";
    qelfx::Rgba64Image back;
    ASSERT_TRUE(qelfx::read_png_file(path("out.png"), &back, &error)) << error;
    EXPECT_LE(max_difference16(image.pixels, back.pixels), 2);

    for (const char* input : { "in16.png", "-" }) {
        SCOPED_TRACE(input);
        // in16.png is on standard input in both passes but is read from there only when the input
        // is '-'.
        Outcome raw = qelfx({ "-s", kPassThrough, "-f", "rgba64le", "-o", "-", input }, "in16.png");
        ASSERT_EQ(raw.exit_code, 0) << raw.err;
        EXPECT_LE(max_difference16(image.pixels, words_of(raw.out)), 2);
    }

    // 8 bits widened: v becomes v * 257; without --depth an 8-bit PNG.
    const qelfx::RgbaImage narrow = random_image(9, 4, 8);
    write_png("in8.png", narrow);
    Outcome wide = qelfx({ "-s", kPassThrough, "--depth", "16", "-o", "wide.png", "in8.png" });
    ASSERT_EQ(wide.exit_code, 0) << wide.err;
    ASSERT_TRUE(qelfx::read_png_file(path("wide.png"), &back, &error)) << error;
    EXPECT_EQ(int(uint8_t(read_text(path("wide.png"))[24])), 16);
    std::vector<uint16_t> widened(narrow.pixels.begin(), narrow.pixels.end());
    for (uint16_t& v : widened) {
        // 257 maps 255 to 65535 exactly, where a shift by 8 bits would stop at 65280.
        v = uint16_t(v * 257);
    }
    EXPECT_LE(max_difference16(widened, back.pixels), 2);
    Outcome eight = qelfx({ "-s", kPassThrough, "-o", "eight.png", "in8.png" });
    ASSERT_EQ(eight.exit_code, 0) << eight.err;
    EXPECT_EQ(int(uint8_t(read_text(path("eight.png"))[24])), 8);
}

// A 10-bit stream decodes into a 16-bit PNG; -f rgba stays 8-bit. The
// 16-bit picture of a 10-bit ramp holds every one of its levels, the 8-bit
// one at most 256.
TEST_F(QelfxCliTest, TenBitStreamGivesSixteenBitPngAndEightBitRgba)
{
    const int width = 1024, height = 1;
    std::string y4m = "YUV4MPEG2 W1024 H1 F25:1 Ip A1:1 C444p10 XCOLORRANGE=FULL\nFRAME\n";
    for (int plane = 0; plane < 3; ++plane) {
        for (int x = 0; x < width; ++x) {
            // Luma runs through all 1024 codes once, from left to right. 512 is the middle of the
            // 10-bit chroma range, so the picture is grey and each channel follows the luma.
            const int code = plane == 0 ? x : 512;
            y4m += char(code & 0xFF);
            y4m += char(code >> 8);
        }
    }
    write_bytes(path("ramp.y4m"), y4m);
    Outcome png = qelfx({ "-s", kPassThrough, "-o", "ramp-%d.png", "ramp.y4m" });
    ASSERT_EQ(png.exit_code, 0) << png.err;
    qelfx::Rgba64Image deep;
    std::string error;
    ASSERT_TRUE(qelfx::read_png_file(path("ramp-1.png"), &deep, &error)) << error;
    std::vector<uint16_t> greens;
    for (int x = 0; x < width * height; ++x) {
        greens.push_back(deep.pixels[size_t(x) * 4 + 1]);
    }
    std::sort(greens.begin(), greens.end());
    // unique drops just neighbours that are equal, so the values are sorted first; what remains is
    // the number of different levels. At 1024 no two codes fell together on the way.
    EXPECT_EQ(std::unique(greens.begin(), greens.end()) - greens.begin(), 1024);

    Outcome raw = qelfx({ "-s", kPassThrough, "-f", "rgba", "-o", "-", "ramp.y4m" });
    ASSERT_EQ(raw.exit_code, 0) << raw.err;
    ASSERT_EQ(raw.out.size(), size_t(width) * 4);
    std::string levels;
    for (int x = 0; x < width; ++x) {
        levels += raw.out[size_t(x) * 4 + 1];
    }
    std::sort(levels.begin(), levels.end());
    // At 8 bits, 1024 codes fall onto 256 levels, and all 256 have to occur. char may sort as
    // signed, which does not matter for counting.
    EXPECT_EQ(std::unique(levels.begin(), levels.end()) - levels.begin(), 256);
}

// in_depth has to agree with in_tag, and out_depth and out_mono with out_header_tags; the test
// takes sizes and scaling from these fields and does not read them from the tags.
struct ReshapeCase {
    const char* name;
    const char* in_tag;
    int in_depth;
    std::vector<std::string> options;
    const char* out_header_tags; // C and X tags of the output's header
    int out_depth;
    bool out_mono;
};

class Y4mReshapeTest : public QelfxCliTest, public ::testing::WithParamInterface<ReshapeCase> {};

// The header says the depth and chroma format asked for, with the siting its
// tag reads as, and Y' of smooth content comes back at the new depth within
// one code of the source's, scaled (the picture itself is the same).
TEST_P(Y4mReshapeTest, DepthAndChromaFormatAsAsked)
{
    const ReshapeCase& r = GetParam();
    ClipCase c = { r.name, 33, 17, r.in_tag, 2, 2, CENTER, false, k601[0], k601[1], {}, r.in_depth };
    const std::string tag = r.in_tag;
    // nx and ny are derived from the tag in place of the 2, 2 above: C444 gives 1 and 1, C422
    // gives 2 and 1, C420 gives 2 and 2, mono gives 0 and 0. The siting stays CENTER for all rows,
    // since make_clip does not look at it.
    c.nx = tag.find("444") != std::string::npos ? 1 : tag.find("mono") != std::string::npos ? 0 : 2;
    c.ny = tag.find("420") != std::string::npos ? 2 : c.nx == 0 ? 0 : 1;
    // Smooth ramps are used because a sharp colour edge, once its chroma is blurred, can leave the
    // range of RGB and be clipped, which would change Y' as well.
    const Clip clip = make_clip(c, 4u, true);
    write_bytes(path("in.y4m"), clip.bytes);
    std::vector<std::string> args = { "-s", kPassThrough, "-f", "y4m", "-o", "-" };
    args.insert(args.end(), r.options.begin(), r.options.end());
    args.push_back("in.y4m");
    Outcome run = qelfx(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const size_t line_end = run.out.find('\n');
    EXPECT_EQ(run.out.substr(0, line_end), std::string("YUV4MPEG2 W33 H17 F25:1 Ip A1:1 ") + r.out_header_tags);
    const size_t sample = r.out_depth > 8 ? 2 : 1;
    const std::string out_tags = r.out_header_tags;
    const size_t luma = 33 * 17;
    // At 33 x 17 a chroma plane has 561 samples in 4:4:4, 17 * 17 = 289 in 4:2:2 and 17 * 9 = 153
    // in 4:2:0.
    const size_t chroma = r.out_mono ? 0 : out_tags.compare(0, 4, "C444") == 0 ? luma
                                       : out_tags.compare(0, 4, "C422") == 0 ? 17 * 17
                                                                            : 17 * 9;
    // The 7 is the line break that ends the header plus the 6 bytes of the FRAME line, so the luma
    // starts at line_end + 7.
    ASSERT_EQ(run.out.size(), line_end + 7 + (luma + 2 * chroma) * sample);
    int worst = 0;
    for (size_t i = 0; i < luma; ++i) {
        const size_t at = line_end + 7 + i * sample;
        const int got = sample == 2 ? uint8_t(run.out[at]) | uint8_t(run.out[at + 1]) << 8 : uint8_t(run.out[at]);
        const double source = r.in_depth > 8 ? clip.y16[i] : clip.y[i];
        // From 10 to 8 bits the factor is 1/4: a source code of 403 gives 100.75, and both 100 and
        // 101 are within one code of it.
        const double expected = source * std::ldexp(1.0, r.out_depth - r.in_depth);
        // ceil lets a difference of up to 1 count as 1 and makes 1.2 count as 2, which fails.
        // Taking off 1e-9 keeps an exact 1 with a trace of rounding error from being raised to 2.
        worst = std::max(worst, int(std::ceil(std::fabs(got - expected) - 1e-9)));
    }
    EXPECT_LE(worst, 1);
}

// C420jpeg stands for centred chroma and C420mpeg2 for left siting. The 10-bit 4:2:0 input says no
// siting and comes out as centred, while the 4:2:2 input is left-sited and has to stay so in
// 4:2:0.
INSTANTIATE_TEST_SUITE_P(
    Table, Y4mReshapeTest,
    ::testing::Values(
        ReshapeCase{ "TenBitKept", "C420p10", 10, {}, "C420p10 XCOLORRANGE=LIMITED", 10, false },
        ReshapeCase{ "TenToEight", "C420p10", 10, { "--depth", "8" }, "C420jpeg XCOLORRANGE=LIMITED", 8, false },
        ReshapeCase{ "EightToSixteen444", "C420mpeg2", 8, { "--depth", "16", "--chroma", "444" },
                     "C444p16 XCOLORRANGE=LIMITED", 16, false },
        ReshapeCase{ "Twelve422To420KeepsLeftSiting", "C422p12", 12, { "--chroma", "420", "--depth", "8" },
                     "C420mpeg2 XCOLORRANGE=LIMITED", 8, false },
        ReshapeCase{ "MonoKept", "Cmono12", 12, {}, "Cmono12 XCOLORRANGE=LIMITED", 12, true },
        ReshapeCase{ "ColourToMono", "C444p16", 16, { "--chroma", "mono", "--depth", "10" },
                     "Cmono10 XCOLORRANGE=LIMITED", 10, true }),
    [](const ::testing::TestParamInfo<ReshapeCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Frames in flight: the next frame read and the last written while one
// renders change nothing of what comes out.

struct FlightCase {
    // Becomes a part of the test's name, so it is limited to letters, digits and underscores.
    const char* name;
    // In the scratch directory; FLY is qelfx with --frames-in-flight N,
    // PASS that with the pass-through shader.
    const char* run;
    const char* output; // a shell glob of the files written, or "-" for the run's standard output
};

class QelfxFlightTest : public QelfxCliTest, public ::testing::WithParamInterface<FlightCase> {
protected:
    // Changing content, so that a frame written from the wrong slot or out
    // of turn shows: ffmpeg's testsrc2 in 8 and 10 bits, a PNG stream of
    // it, a cut copy, one with a broken frame header, a sequence with a gap.
    void make_clips()
    {
        // All clips start from the same 12 frames of 96 x 54, numbered 0 to 11, which is what the
        // keys in the table count on.
        const std::string src = "ffmpeg -v error -f lavfi -i testsrc2=size=96x54:rate=25 -frames:v 12 ";
        // An 8-bit frame is 7776 bytes after its FRAME line, so taking 3000 off the end cuts
        // inside the last frame. perl reads the whole file at once and spoils the fourth FRAME
        // line alone. The sequence loses number 7, so it can be read from 0 to 6. still.png is
        // written over and over and ends as the last frame.
        Outcome made = shell(src + "-pix_fmt yuv420p c8.y4m && " + src + "-pix_fmt yuv420p10le -strict -1 c10.y4m && " +
                             src + "-f image2pipe -c:v png c8.pngs && " + src + "-pix_fmt rgba -update 1 still.png && " +
                             "head -c $(( $(stat -c %s c8.y4m) - 3000 )) c8.y4m > cut.y4m && " +
                             "perl -0777 -pe '$n = 0; s/FRAME\\n/++$n == 4 ? \"FRAMX\\n\" : $&/ge' c8.y4m > broken.y4m && " +
                             "mkdir seq && " + src + "-start_number 0 seq/s-%03d.png && rm seq/s-007.png");
        ASSERT_EQ(made.exit_code, 0) << made.err;
    }
    // The run's exit code, messages and output bytes.
    Outcome run_with(int frames_in_flight, const FlightCase& c)
    {
        // The folder is made anew, so files of the run before cannot be taken for this one's.
        shell("rm -rf out && mkdir out");
        const std::string fly = "\"$QELFX\" --frames-in-flight " + std::to_string(frames_in_flight) + " ";
        std::string line = c.run;
        // The search goes on from where the text was put in. That ends because neither replacement
        // holds the word it replaces.
        for (size_t at = line.find("PASS "); at != std::string::npos; at = line.find("PASS ", at)) {
            line.replace(at, 5, fly + "-s '" + kPassThrough + "' ");
        }
        for (size_t at = line.find("FLY "); at != std::string::npos; at = line.find("FLY ", at)) {
            line.replace(at, 4, fly);
        }
        Outcome run = shell(line);
        if (std::string(c.output) != "-") {
            // The files matched by the glob replace the run's standard output as the thing
            // compared. The shell expands a glob in sorted order, so the joined bytes do not
            // depend on which file was written first. The call reuses the stdout and stderr files,
            // but run already holds its own copies.
            run.out = shell(std::string("cat ") + c.output).out;
        }
        return run;
    }
};

TEST_P(QelfxFlightTest, TwoAndThreeInFlightGiveTheBytesMessagesAndCodeOfOneAtATime)
{
    if (!have_program("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    make_clips();
    const FlightCase& c = GetParam();
    const Outcome one = run_with(1, c);
    // One frame at a time is the reference for the others. It must not be empty, or runs that
    // wrote nothing at all would agree with each other.
    EXPECT_FALSE(one.out.empty()) << one.err;
    for (int n : { 2, 3 }) {
        SCOPED_TRACE(std::to_string(n) + " frames in flight");
        const Outcome many = run_with(n, c);
        EXPECT_EQ(many.exit_code, one.exit_code) << many.err;
        // The messages have to be equal to the letter, so an error must name the same frame
        // however far ahead the program had read.
        EXPECT_EQ(many.err, one.err);
        EXPECT_TRUE(many.out == one.out) << many.out.size() << " bytes against " << one.out.size();
    }
}

// PASS and FLY need the space after them, as run_with searches for it. A line that ends in echo
// exits with 0, so BrokenFrameHeader writes the program's status to a file in out, where it is
// compared with the rest. ClosedPipe takes the status from PIPESTATUS, because head leaves after
// 20000 bytes and the pipeline's own status is that of wc.
const FlightCase kFlightCases[] = {
    { "Y4m8", "PASS -o out/o.y4m c8.y4m", "out/o.y4m" },
    { "Y4m10", "PASS -o out/o.y4m c10.y4m", "out/o.y4m" },
    { "Y4m10To444Of12", "PASS --depth 12 --chroma 444 -o out/o.y4m c10.y4m", "out/o.y4m" },
    { "Png16Sequence", "PASS --depth 16 -o out/o-%03d.png c10.y4m", "out/o-*.png" },
    { "RawRgba", "PASS -o - c8.y4m", "-" },
    { "Rgba64le", "PASS -f rgba64le -o - c10.y4m", "-" },
    { "PngStreamInOnStandardInput", "cat c8.pngs | PASS -o out/o.y4m -", "out/o.y4m" },
    { "AnimatedParameterOverTwoInputs",
      "FLY -s crossfade --float mix=0@0,1@11 -o out/x-%02d.png c8.y4m still.png && "
      "FLY -s crossfade --float mix=1@0,0@11 -o out/o.y4m still.png c8.y4m",
      "out/*" },
    { "FramesOption", "PASS --frames 5 -o out/o.y4m c8.y4m", "out/o.y4m" },
    { "CutStream", "PASS -o out/o.y4m cut.y4m; echo status $?", "out/o.y4m" },
    { "BrokenFrameHeader", "PASS -o out/o.y4m broken.y4m; echo status $? >> out/status", "out/*" },
    { "ClosedPipe", "PASS -f y4m -o - c8.y4m | head -c 20000 | wc -c; echo status ${PIPESTATUS[0]}", "-" },
    { "SequenceWithAGap", "PASS -o out/o-%d.png seq/s-%03d.png", "out/o-*.png" },
};

INSTANTIATE_TEST_SUITE_P(Streams, QelfxFlightTest, ::testing::ValuesIn(kFlightCases),
                         [](const ::testing::TestParamInfo<FlightCase>& info) { return std::string(info.param.name); });

TEST_F(QelfxCliTest, FramesInFlightOptionTakesOneToThree)
{
    for (const char* value : { "0", "4", "two" }) {
        // in.y4m does not exist in this test, so code 2 and the message also show that the value
        // is checked before an input is opened.
        Outcome run = qelfx({ "--frames-in-flight", value, "-s", kPassThrough, "in.y4m" });
        EXPECT_EQ(run.exit_code, 2) << value;
        EXPECT_NE(run.err.find("--frames-in-flight \"" + std::string(value) + "\": expected 1, 2 or 3"),
                  std::string::npos)
            << run.err;
    }
}
