// HDR clips through the qelfx command line, run as a child process: 8- and
// 10-bit BT.2020 grey ramps in PQ and HLG (Y4M states no colour, so the
// options do) tone-mapped into 8-bit SDR; every 10-bit code of a PQ or HLG
// stream through to a stream of the same colour; PNG's cICP chunk written
// for an HDR output (16-bit by default) and read from an HDR input; and the
// options' refusals. The tone curve's shape beyond its knee and colour
// (not grey) pictures are tone_mapping_test's.
#include "colour.h"
#include "image_io.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Outcome {
    int exit_code;
    std::string err;
};

double pq_to_nits(double e)
{
    const double m1 = 0.1593017578125, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
    double p = std::pow(std::max(e, 0.0), 1.0 / m2);
    return 10000.0 * std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1.0 / m1);
}

double nits_to_pq(double cd_m2)
{
    const double m1 = 0.1593017578125, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
    double y = std::pow(std::clamp(cd_m2 / 10000.0, 0.0, 1.0), m1);
    return std::pow((c1 + c2 * y) / (1.0 + c3 * y), m2);
}

double hlg_grey_to_nits(double v, double peak)
{
    const double a = 0.17883277, b = 1.0 - 4.0 * a, c = 0.5 - a * std::log(4.0 * a);
    double scene = v <= 0.5 ? v * v / 3.0 : (std::exp((v - c) / a) + b) / 12.0;
    return peak * std::pow(scene, 1.2 + 0.42 * std::log10(peak / 1000.0));
}

double srgb_encode(double c)
{
    c = std::clamp(c, 0.0, 1.0);
    return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
}

class QelfxHdrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/qelfx_hdr_test_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override
    {
        const std::string command = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    Outcome qelfx(const std::vector<std::string>& args)
    {
        std::string command = "cd '" + dir + "' && '" QELFX_PROGRAM "'";
        for (const std::string& arg : args) {
            command += " '" + arg + "'";
        }
        command += " </dev/null 2>'" + path("stderr") + "' >/dev/null";
        int status = system(command.c_str());
        Outcome run;
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::vector<uint8_t> bytes;
        std::string error;
        qelfx::read_whole_file(path("stderr"), &bytes, &error);
        run.err.assign(bytes.begin(), bytes.end());
        return run;
    }
    // One frame of full-range 4:4:4 greys of 8 or 10 bits, a code a column,
    // two rows.
    void write_grey_ramp(const std::string& name, const std::vector<int>& codes, int bits = 10)
    {
        const int width = int(codes.size()), height = 2;
        std::string bytes = "YUV4MPEG2 W" + std::to_string(width) + " H2 F25:1 Ip A1:1 C444" +
                            (bits > 8 ? "p10" : "") + " XCOLORRANGE=FULL\n";
        bytes += "FRAME\n";
        for (int plane = 0; plane < 3; ++plane) {
            for (int y = 0; y < height; ++y) {
                for (int code : codes) {
                    const int sample = plane == 0 ? code : 1 << (bits - 1);
                    bytes.push_back(char(sample & 0xFF));
                    if (bits > 8) {
                        bytes.push_back(char(sample >> 8));
                    }
                }
            }
        }
        FILE* f = fopen(path(name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    // A 10-bit 4:4:4 stream of one frame, codes as integers.
    void write_y4m10(const std::string& name, int width, int height, bool full_range,
                     const std::vector<uint16_t> (&planes)[3])
    {
        std::string bytes = "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) +
                            " F25:1 Ip A1:1 C444p10 XCOLORRANGE=" + (full_range ? "FULL" : "LIMITED") + "\nFRAME\n";
        for (const std::vector<uint16_t>& plane : planes) {
            for (uint16_t sample : plane) {
                bytes.push_back(char(sample & 0xFF));
                bytes.push_back(char(sample >> 8));
            }
        }
        FILE* f = fopen(path(name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    // The header line and the first frame's three planes of a 10-bit 4:4:4
    // stream, parsed here rather than by qelfx's own reader.
    bool read_y4m10(const std::string& name, int samples, std::string* header, std::vector<uint16_t> (&planes)[3])
    {
        std::vector<uint8_t> bytes;
        std::string error;
        if (!qelfx::read_whole_file(path(name), &bytes, &error)) {
            return false;
        }
        const std::string text(bytes.begin(), bytes.end());
        const size_t end = text.find('\n');
        if (end == std::string::npos || text.compare(end + 1, 6, "FRAME\n") != 0 ||
            bytes.size() < end + 7 + size_t(samples) * 6) {
            return false;
        }
        *header = text.substr(0, end);
        const uint8_t* p = bytes.data() + end + 7;
        for (std::vector<uint16_t>& plane : planes) {
            plane.resize(size_t(samples));
            for (uint16_t& sample : plane) {
                sample = uint16_t(p[0] | p[1] << 8);
                p += 2;
            }
        }
        return true;
    }
    std::string dir;
};

const std::string kPassThrough = QELFX_EXAMPLES "/passthrough.frag";

struct RampCase {
    const char* transfer;
    double peak;
    const char* peak_option; // "" for the default
    int bits;
};

// Every code of a BT.2020 grey ramp, then 8-bit SDR PNG: monotonic, black
// stays black, neutral greys, the source peak becomes white within a code,
// and the code nearest 50 cd/m^2 comes out as its light over 203 cd/m^2
// within two.
TEST_F(QelfxHdrTest, GreyRampsBecomeEightBitSdr)
{
    const RampCase cases[] = { { "pq", 1000.0, "", 8 },  { "pq", 4000.0, "4000", 8 }, { "hlg", 1000.0, "", 8 },
                               { "pq", 1000.0, "", 10 }, { "pq", 4000.0, "4000", 10 }, { "hlg", 1000.0, "", 10 } };
    for (const RampCase& c : cases) {
        const bool pq = std::string(c.transfer) == "pq";
        SCOPED_TRACE(std::string(c.transfer) + " peak " + std::to_string(c.peak) + ", " + std::to_string(c.bits) +
                     " bits");
        const int top = (1 << c.bits) - 1;
        std::vector<int> codes(top + 1);
        for (int i = 0; i <= top; ++i) {
            codes[i] = i;
        }
        write_grey_ramp("ramp.y4m", codes, c.bits);
        // A deep input would make a 16-bit PNG: 8 bits are asked for, so
        // that the codes checked are the 8-bit ones a user gets.
        std::vector<std::string> args = { "-s", kPassThrough, "--matrix", "2020", "--range", "full", "--transfer",
                                          c.transfer, "--primaries", "2020", "--depth", "8", "-o", "out.png",
                                          "ramp.y4m" };
        if (*c.peak_option) {
            args.insert(args.end() - 1, { "--peak", c.peak_option });
        }
        Outcome run = qelfx(args);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        std::vector<uint8_t> bytes;
        std::string error;
        ASSERT_TRUE(qelfx::read_whole_file(path("out.png"), &bytes, &error));
        ASSERT_GT(bytes.size(), 25u);
        EXPECT_EQ(bytes[24], 8) << "bits a sample in IHDR";
        qelfx::RgbaImage image;
        ASSERT_TRUE(qelfx::read_png_file(path("out.png"), &image, &error)) << error;
        ASSERT_EQ(image.width, top + 1);
        const uint8_t* row = image.pixels.data();
        int previous = 0;
        for (int i = 0; i <= top; ++i) {
            const uint8_t* p = row + i * 4;
            EXPECT_LE(std::abs(int(p[1]) - int(p[0])), 1) << "grey at code " << i;
            EXPECT_LE(std::abs(int(p[2]) - int(p[0])), 1) << "grey at code " << i;
            EXPECT_GE(int(p[1]), previous) << "monotonic at code " << i;
            previous = p[1];
        }
        EXPECT_EQ(row[0], 0);
        const int peak_code = pq ? int(std::lround(nits_to_pq(c.peak) * top)) : top;
        EXPECT_GE(row[peak_code * 4 + 1], 254) << "peak at code " << peak_code;
        // Below the tone curve's knee: light over 203 cd/m^2, sRGB-encoded.
        int code_50 = 0;
        auto nits = [&](int code) {
            return pq ? pq_to_nits(double(code) / top) : hlg_grey_to_nits(double(code) / top, c.peak);
        };
        while (nits(code_50 + 1) <= 50.0) {
            ++code_50;
        }
        const double want = srgb_encode(nits(code_50) / 203.0) * 255.0;
        EXPECT_NEAR(row[code_50 * 4 + 1], want, 2.0) << "code " << code_50;
        qelfx::Cicp cicp;
        EXPECT_FALSE(qelfx::find_png_cicp(bytes.data(), bytes.size(), &cicp)) << "an SDR PNG carries no cICP";
    }
}

// An HDR PNG output says so (BT.2020 primaries 9, PQ 16, RGB, full range);
// read back in, the chunk alone makes it PQ again: tone-mapped like the
// same picture with the options stated.
TEST_F(QelfxHdrTest, HdrPngsCarryAndAreReadByTheirCicp)
{
    std::vector<int> codes = { 0, 75, 130, 150, 175, 192, 225, 255 };
    write_grey_ramp("ramp.y4m", codes, 8);
    Outcome run = qelfx({ "-s", kPassThrough, "--matrix", "2020", "--range", "full", "--transfer", "pq",
                          "--primaries", "2020", "--out-transfer", "pq", "--out-primaries", "2020", "-o", "hdr.png",
                          "ramp.y4m" });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(qelfx::read_whole_file(path("hdr.png"), &bytes, &error));
    qelfx::Cicp cicp;
    ASSERT_TRUE(qelfx::find_png_cicp(bytes.data(), bytes.size(), &cicp));
    EXPECT_EQ(cicp.primaries, 9);
    EXPECT_EQ(cicp.transfer, 16);
    EXPECT_EQ(cicp.matrix, 0);
    EXPECT_EQ(cicp.full_range, 1);
    qelfx::RgbaImage hdr;
    ASSERT_TRUE(qelfx::read_png_file(path("hdr.png"), &hdr, &error)) << "libpng reads it: " << error;
    for (size_t i = 0; i < codes.size(); ++i) {
        EXPECT_NEAR(hdr.pixels[i * 4], codes[i], 1.0) << "PQ in, PQ out, column " << i;
    }

    ASSERT_EQ(qelfx({ "-s", kPassThrough, "-o", "from_chunk.png", "hdr.png" }).exit_code, 0);
    ASSERT_EQ(qelfx({ "-s", kPassThrough, "--transfer", "pq", "--primaries", "2020", "-o", "stated.png", "hdr.png" })
                  .exit_code,
              0);
    ASSERT_EQ(qelfx({ "-s", kPassThrough, "--transfer", "sdr", "--primaries", "709", "-o", "as_sdr.png", "hdr.png" })
                  .exit_code,
              0);
    qelfx::RgbaImage from_chunk, stated, as_sdr;
    ASSERT_TRUE(qelfx::read_png_file(path("from_chunk.png"), &from_chunk, &error));
    ASSERT_TRUE(qelfx::read_png_file(path("stated.png"), &stated, &error));
    ASSERT_TRUE(qelfx::read_png_file(path("as_sdr.png"), &as_sdr, &error));
    EXPECT_EQ(from_chunk.pixels, stated.pixels);
    EXPECT_NE(from_chunk.pixels, as_sdr.pixels) << "the options override the chunk";
    EXPECT_NEAR(as_sdr.pixels[7 * 4], hdr.pixels[7 * 4], 1.0);
}

struct SameColourCase {
    const char* transfer;
    const char* primaries;
    bool full_range;
};

// A stream in PQ or HLG out in the same curve and primaries is the same
// stream: nothing tone-maps or converts it, and no step of the way holds
// fewer than 10 bits, so every code of every plane comes back within 1
// (the Y'CbCr -> RGB -> Y'CbCr round trip in float; an 8-bit step anywhere
// would leave errors of 2 and more). Row 0 sweeps Y' over every code with
// neutral chroma, row 1 sweeps Cb and row 2 Cr beside it, codes outside
// the limited range included.
TEST_F(QelfxHdrTest, HdrStreamsOutInTheirOwnColourKeepEveryTenBitCode)
{
    const SameColourCase cases[] = { { "pq", "2020", true },   { "pq", "2020", false }, { "hlg", "2020", true },
                                     { "hlg", "2020", false }, { "pq", "709", false } };
    const int width = 1024, height = 3, samples = width * height;
    for (const SameColourCase& c : cases) {
        SCOPED_TRACE(std::string(c.transfer) + " on " + c.primaries + (c.full_range ? ", full" : ", limited"));
        std::vector<uint16_t> in[3];
        for (int plane = 0; plane < 3; ++plane) {
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x) {
                    in[plane].push_back(uint16_t(plane == 0 || plane == y ? x : 512));
                }
            }
        }
        write_y4m10("in.y4m", width, height, c.full_range, in);
        Outcome run =
            qelfx({ "-s", kPassThrough, "--matrix", "2020", "--transfer", c.transfer, "--primaries", c.primaries,
                    "--out-transfer", c.transfer, "--out-primaries", c.primaries, "-o", "out.y4m", "in.y4m" });
        ASSERT_EQ(run.exit_code, 0) << run.err;
        std::string header;
        std::vector<uint16_t> out[3];
        ASSERT_TRUE(read_y4m10("out.y4m", samples, &header, out)) << "a whole 10-bit 4:4:4 frame";
        EXPECT_NE(header.find(" C444p10"), std::string::npos) << header;
        EXPECT_NE(header.find(c.full_range ? "XCOLORRANGE=FULL" : "XCOLORRANGE=LIMITED"), std::string::npos) << header;
        for (int plane = 0; plane < 3; ++plane) {
            int worst = 0, worst_at = 0;
            for (int i = 0; i < samples; ++i) {
                const int error = std::abs(int(out[plane][i]) - int(in[plane][i]));
                if (error > worst) {
                    worst = error;
                    worst_at = i;
                }
            }
            EXPECT_LE(worst, 1) << "plane " << plane << " at x " << worst_at % width << ", y " << worst_at / width
                                << ": " << in[plane][worst_at] << " became " << out[plane][worst_at];
        }
    }
}

struct HdrPngCase {
    const char* transfer;
    int cicp_transfer;
    const char* depth; // "" for the default
    int bits;          // of the PNG written
};

// An HDR output PNG is 16-bit unless --depth 8 says otherwise, whatever
// the input's depth: an 8-bit PNG would put a 10-bit PQ grey's four codes
// into one. Every 10-bit code of a full-range grey ramp comes back within
// one 10-bit code (65535 / 1023 in 16 bits), and the chunk names the curve.
TEST_F(QelfxHdrTest, HdrPngsAreSixteenBitByDefaultAndKeepTenBitGreys)
{
    const HdrPngCase cases[] = { { "pq", 16, "", 16 }, { "hlg", 18, "", 16 }, { "pq", 16, "8", 8 } };
    std::vector<int> codes(1024);
    for (int i = 0; i < 1024; ++i) {
        codes[i] = i;
    }
    write_grey_ramp("ramp10.y4m", codes, 10);
    write_grey_ramp("ramp8.y4m", { 0, 64, 128, 255 }, 8);
    for (const HdrPngCase& c : cases) {
        for (const char* input : { "ramp10.y4m", "ramp8.y4m" }) {
            SCOPED_TRACE(std::string(c.transfer) + " from " + input + (*c.depth ? " at --depth 8" : ""));
            std::vector<std::string> args = { "-s", kPassThrough, "--matrix", "2020", "--range", "full",
                                              "--transfer", c.transfer, "--primaries", "2020", "--out-transfer",
                                              c.transfer, "--out-primaries", "2020", "-o", "hdr.png", input };
            if (*c.depth) {
                args.insert(args.end() - 1, { "--depth", c.depth });
            }
            Outcome run = qelfx(args);
            ASSERT_EQ(run.exit_code, 0) << run.err;
            std::vector<uint8_t> bytes;
            std::string error;
            ASSERT_TRUE(qelfx::read_whole_file(path("hdr.png"), &bytes, &error));
            ASSERT_GT(bytes.size(), 25u);
            EXPECT_EQ(bytes[24], c.bits) << "bits a sample in IHDR";
            qelfx::Cicp cicp;
            ASSERT_TRUE(qelfx::find_png_cicp(bytes.data(), bytes.size(), &cicp));
            EXPECT_EQ(cicp.primaries, 9);
            EXPECT_EQ(cicp.transfer, c.cicp_transfer);
            if (c.bits != 16 || std::string(input) != "ramp10.y4m") {
                continue;
            }
            qelfx::Rgba64Image image;
            ASSERT_TRUE(qelfx::read_png_file(path("hdr.png"), &image, &error)) << error;
            ASSERT_EQ(image.width, 1024);
            for (int i = 0; i < 1024; ++i) {
                for (int channel = 0; channel < 3; ++channel) {
                    EXPECT_NEAR(image.pixels[size_t(i) * 4 + channel] * 1023.0 / 65535.0, i, 1.0)
                        << "code " << i << ", channel " << channel;
                }
            }
        }
    }
}
TEST_F(QelfxHdrTest, ColourOptionsRefuseOtherValues)
{
    const std::vector<std::string> bad[] = {
        { "--transfer", "hdr10" }, { "--primaries", "p3" }, { "--out-transfer", "" }, { "--out-primaries", "2021" },
        { "--peak", "0" },         { "--peak", "12000" },    { "--peak", "bright" },
    };
    for (const std::vector<std::string>& option : bad) {
        SCOPED_TRACE(option[0] + " " + option[1]);
        Outcome run = qelfx({ "-s", kPassThrough, option[0], option[1], "in.png" });
        EXPECT_EQ(run.exit_code, 2) << run.err;
        EXPECT_NE(run.err.find(option[0] + " \"" + option[1] + "\": expected"), std::string::npos) << run.err;
    }
}

} // namespace
