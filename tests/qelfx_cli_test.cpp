// The qelfx command-line host, run as a child process as a user would: a PNG
// round trip through the pass-through effect (PNG file and raw frames), a
// Y4M stream of several frames with its orientation and colours, a still
// held beside a stream, and the exit codes and messages of bad usage,
// unreadable files and a shader that does not compile.
#include "image_io.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Outcome {
    int exit_code;
    std::string out;
    std::string err;
};

std::string read_text(const std::string& path)
{
    std::vector<uint8_t> bytes;
    std::string error;
    if (!qelfx::read_whole_file(path, &bytes, &error)) {
        return "";
    }
    return std::string(bytes.begin(), bytes.end());
}

void write_bytes(const std::string& path, const std::string& bytes)
{
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    uint32_t state = seed;
    for (uint8_t& b : v) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(state >> 24);
    }
    return v;
}

// A scratch directory per test, removed with everything in it.
class QelfxCliTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/qelfx_cli_test_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override
    {
        const std::string command = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    // Arguments are single-quoted for the shell; none of ours holds a quote.
    Outcome qelfx(const std::vector<std::string>& args)
    {
        std::string command = "cd '" + dir + "' && '" QELFX_PROGRAM "'";
        for (const std::string& arg : args) {
            command += " '" + arg + "'";
        }
        command += " >'" + path("stdout") + "' 2>'" + path("stderr") + "' </dev/null";
        int status = system(command.c_str());
        Outcome run;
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

    qelfx::RgbaImage read_png(const std::string& name)
    {
        qelfx::RgbaImage image;
        std::string error;
        EXPECT_TRUE(qelfx::read_png_file(path(name), &image, &error)) << error;
        return image;
    }

    std::string dir;
};

const std::string kPassThrough = QELFX_EXAMPLES "/passthrough.frag";

qelfx::RgbaImage random_image(int width, int height, uint32_t seed)
{
    qelfx::RgbaImage image;
    image.width = width;
    image.height = height;
    image.pixels = random_bytes(size_t(width) * height * 4, seed);
    return image;
}

TEST_F(QelfxCliTest, PngRoundTripThroughThePassThroughEffect)
{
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
    EXPECT_TRUE(std::vector<uint8_t>(raw.out.begin(), raw.out.end()) == input.pixels)
        << "raw frames: " << raw.out.size() << " bytes instead of the input's RGBA";
    EXPECT_EQ(raw.err, "") << "a successful run of one image says nothing";
}

// Y'CbCr codes of frame n: top half grey at luma 16 + 40 n, bottom half
// saturated red, chroma centred; a 33 x 17 stream has rounded-up chroma
// planes of 17 x 9.
std::string y4m_stream(int width, int height, int frames)
{
    std::string s = "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + " F25:1 C420jpeg\n";
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    for (int n = 0; n < frames; ++n) {
        s += "FRAME\n";
        for (int r = 0; r < height; ++r) {
            s += std::string(size_t(width), char(r < height / 2 ? 16 + 40 * n : 81));
        }
        for (int plane = 0; plane < 2; ++plane) {
            for (int r = 0; r < ch; ++r) {
                const bool top = r < ch / 2;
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
    Outcome run = qelfx({ "-s", kPassThrough, "--progress", "-o", "f-%03d.png", "in.y4m" });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("frame 3 of 3"), std::string::npos) << run.err;

    for (int n = 0; n < frames; ++n) {
        SCOPED_TRACE(n);
        char name[32];
        snprintf(name, sizeof(name), "f-%03d.png", n + 1);
        qelfx::RgbaImage image = read_png(name);
        ASSERT_EQ(image.width, w);
        ASSERT_EQ(image.height, h);
        auto at = [&](int x, int y, int c) { return int(image.pixels[(size_t(y) * w + x) * 4 + c]); };
        // Limited-range grey: (Y' - 16) * 255 / 219.
        const double grey = (40.0 * n) * 255 / 219;
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(at(w / 2, 2, c), grey, 1.5) << "the top of the stream is not at the top, channel " << c;
        }
        // Red stays red: qelfx exchanges red and blue back for Y'CbCr-only runs.
        EXPECT_GE(at(w / 2, h - 3, 0), 245);
        EXPECT_LE(at(w / 2, h - 3, 2), 5);
        EXPECT_EQ(at(0, 0, 3), 255);
    }
    EXPECT_NE(access(path("f-004.png").c_str(), F_OK), 0) << "more files than frames";

    Outcome raw = qelfx({ "-s", kPassThrough, "-o", "-", "in.y4m" });
    ASSERT_EQ(raw.exit_code, 0) << raw.err;
    EXPECT_EQ(raw.out.size(), size_t(frames) * w * h * 4);
    EXPECT_EQ(raw.err.find("frame"), std::string::npos) << "progress without a terminal or --progress";
}

TEST_F(QelfxCliTest, StillBesideAStreamIsHeldForEveryFrame)
{
    const qelfx::RgbaImage still = random_image(8, 6, 9);
    write_png("still.png", still);
    write_bytes(path("in.y4m"), y4m_stream(8, 6, 2));
    write_bytes(path("second.frag"), "vec4 FUNCNAME(vec2 tc) { return INPUT2(tc); }\n");
    Outcome run = qelfx({ "-s", "second.frag", "-o", "-", "in.y4m", "still.png" });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.out.size(), 2 * still.pixels.size());
    const std::vector<uint8_t> out(run.out.begin(), run.out.end());
    for (int n = 0; n < 2; ++n) {
        EXPECT_TRUE(std::equal(still.pixels.begin(), still.pixels.end(), out.begin() + n * still.pixels.size()))
            << "frame " << n << " does not show the still unchanged";
    }
}

struct ErrorCase {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    const char* message; // part of standard error
};

class QelfxErrorTest : public QelfxCliTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(QelfxErrorTest, ExitsWithItsCodeAndSaysWhy)
{
    write_png("in.png", random_image(4, 4, 1));
    write_bytes(path("in.y4m"), y4m_stream(4, 4, 1));
    write_bytes(path("444.y4m"), "YUV4MPEG2 W4 H4 C444\nFRAME\n" + std::string(48, '\x80'));
    write_bytes(path("text.png"), "just text\n");
    write_bytes(path("bad.frag"), "// a comment\nvec4 FUNCNAME(vec2 tc)\n{\n    return INPUT(tc) * no_such;\n}\n");
    const ErrorCase& c = GetParam();
    Outcome run = qelfx(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
}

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
        ErrorCase{ "StreamToOneFile", { "-s", kPassThrough, "-o", "out.png", "in.y4m" }, 2, "numbered output name" },
        ErrorCase{ "MissingInput", { "-s", kPassThrough, "nowhere.png" }, 1, "cannot read nowhere.png" },
        ErrorCase{ "MissingShader", { "-s", "nowhere.frag", "in.png" }, 1, "cannot read shader nowhere.frag" },
        ErrorCase{ "NeitherPngNorY4m", { "-s", kPassThrough, "text.png" }, 1, "neither a PNG image nor a YUV4MPEG2" },
        ErrorCase{ "Y4mOf444", { "-s", kPassThrough, "-o", "-", "444.y4m" }, 1, "444" },
        ErrorCase{ "UnwritableOutput", { "-s", kPassThrough, "-o", "/nonexistent/dir/out.png", "in.png" }, 1,
                   "/nonexistent/dir/out.png" },
        ErrorCase{ "ShaderThatDoesNotCompile", { "-s", "bad.frag", "-o", "out.png", "in.png" }, 1,
                   "bad.frag:4: error: " }),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

} // namespace
