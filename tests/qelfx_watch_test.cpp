// qelfx --watch, run as a child process as a user would: every save of the
// snippet or an input renders the output again, whether the editor writes
// in place or saves by rename; a snippet that fails leaves the last good
// output and says where it fails in the snippet's own lines; SIGINT ends
// the watch with exit 0, the output complete and no temporary left.
#include "child_process.h"
#include "image_io.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using testsupport::ChildProcess;
using testsupport::read_file;
using testsupport::wait_until;

// Generous: the child compiles a snippet per pass, perhaps under a
// sanitizer on a loaded machine.
const std::chrono::milliseconds kPassLimit(60000);

class QelfxWatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/qelfx_watch_test_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override
    {
        child.kill_group();
        const std::string command = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }

    // In place, as most editors write.
    void write_in_place(const std::string& name, const std::string& text)
    {
        FILE* f = fopen(path(name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    // A new file renamed over the old one, as editors that save safely do.
    void write_by_rename(const std::string& name, const std::string& text)
    {
        write_in_place(".new-" + name, text);
        ASSERT_EQ(rename(path(".new-" + name).c_str(), path(name).c_str()), 0);
    }
    void write_png(const std::string& name, uint8_t r, uint8_t g, uint8_t b)
    {
        qelfx::RgbaImage image;
        image.width = 8;
        image.height = 6;
        for (int i = 0; i < image.width * image.height; ++i) {
            image.pixels.insert(image.pixels.end(), { r, g, b, 255 });
        }
        std::string error;
        const std::string temporary = path(".new-" + name);
        ASSERT_TRUE(qelfx::write_png_file(temporary, image, &error)) << error;
        ASSERT_EQ(rename(temporary.c_str(), path(name).c_str()), 0);
    }

    // The "watching for changes" lines said so far: one per finished pass.
    int passes() const
    {
        const std::string err = read_file(path("stderr"));
        int count = 0;
        for (size_t at = err.find("watching for changes"); at != std::string::npos;
             at = err.find("watching for changes", at + 1)) {
            ++count;
        }
        return count;
    }

    // The first pixel of out.png, as "r,g,b,a"; empty when unreadable.
    std::string output_pixel() const
    {
        qelfx::RgbaImage image;
        std::string error;
        if (!qelfx::read_png_file(path("out.png"), &image, &error) || image.pixels.size() < 4) {
            return "";
        }
        const uint8_t* p = image.pixels.data();
        return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + "," +
               std::to_string(p[3]);
    }

    std::vector<std::string> files() const
    {
        std::vector<std::string> names;
        DIR* d = opendir(dir.c_str());
        for (struct dirent* e = d ? readdir(d) : nullptr; e; e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        if (d) {
            closedir(d);
        }
        return names;
    }

    std::string dir;
    ChildProcess child;
};

const char kSolid[] = R"(vec4 FUNCNAME(vec2 tc)
{
    return vec4(0.25, 0.5, 0.75, 1.0) + 0.0 * INPUT(tc);
}
)";

// Line 3 is the fault.
const char kBroken[] = R"(vec4 FUNCNAME(vec2 tc)
{
    return vec4(0.25, 0.5, 0.75, 1.0) + undefined_name * INPUT(tc);
}
)";

const char kSwapRedBlue[] = R"(vec4 FUNCNAME(vec2 tc)
{
    return INPUT(tc).bgra;
}
)";

TEST_F(QelfxWatchTest, SavesRenderAgainFailuresKeepTheLastOutputAndInterruptEndsCleanly)
{
    write_in_place("s.frag", kSolid);
    write_png("in.png", 200, 100, 10);
    ASSERT_TRUE(child.start({ QELFX_PROGRAM, "--watch", "-s", "s.frag", "-o", "out.png", "in.png" }, dir, "",
                            path("stderr")));

    ASSERT_TRUE(wait_until([&] { return passes() >= 1 || !child.running(); }, kPassLimit) && child.running())
        << read_file(path("stderr"));
    EXPECT_EQ(output_pixel(), "64,128,191,255");
    const std::string first = read_file(path("stderr"));
    EXPECT_NE(first.find("qelfx: watching s.frag and in.png for changes (Ctrl-C ends)"), std::string::npos) << first;
    EXPECT_NE(first.find("qelfx: wrote out.png; watching for changes"), std::string::npos) << first;

    // Each step: how the file is saved, and what the pass must leave.
    struct Step {
        const char* what;
        std::function<void()> save;
        const char* pixel;
        const char* message;
    };
    const Step steps[] = {
        { "a broken snippet written in place", [&] { write_in_place("s.frag", kBroken); }, "64,128,191,255",
          "s.frag:3:" },
        { "a good snippet saved by rename", [&] { write_by_rename("s.frag", kSwapRedBlue); }, "10,100,200,255",
          "qelfx: wrote out.png" },
        { "the input saved by rename", [&] { write_png("in.png", 30, 60, 90); }, "90,60,30,255",
          "qelfx: wrote out.png" },
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const size_t said = read_file(path("stderr")).size();
        const int before = passes();
        step.save();
        ASSERT_TRUE(wait_until([&] { return passes() > before || !child.running(); }, kPassLimit) && child.running())
            << read_file(path("stderr"));
        const std::string news = read_file(path("stderr")).substr(said);
        EXPECT_NE(news.find(step.message), std::string::npos) << news;
        EXPECT_EQ(output_pixel(), step.pixel) << news;
    }
    const std::string broken = read_file(path("stderr"));
    EXPECT_NE(broken.find("undefined_name"), std::string::npos) << broken;
    EXPECT_NE(broken.find("qelfx: out.png kept as it was; watching for changes"), std::string::npos) << broken;

    // Settled: a pass per save, not one per event.
    const int settled = passes();
    usleep(600 * 1000);
    EXPECT_EQ(passes(), settled) << "a pass without a change";

    child.signal(SIGINT);
    const int status = child.wait_for_exit(kPassLimit);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(path("stderr"));
    EXPECT_EQ(output_pixel(), "90,60,30,255");
    for (const std::string& name : files()) {
        EXPECT_TRUE(name == "s.frag" || name == "in.png" || name == "out.png" || name == "stderr")
            << "left behind: " << name;
    }
}

} // namespace
