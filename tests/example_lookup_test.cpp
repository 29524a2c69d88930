// qelfx -s NAME: the installed example snippets are found by name, beside
// the program's own prefix, and nothing else is looked up.
#include "example_shaders.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct InstalledTree : ::testing::Test {
    std::string root;
    std::string shaders;
    std::string program;

    void SetUp() override
    {
        char pattern[] = "/tmp/qelfx-lookup-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        shaders = root + "/share/QelOpenGLEffectMgr/examples/shaders";
        for (const std::string& dir : { root + "/bin", root + "/share", root + "/share/QelOpenGLEffectMgr",
                                        root + "/share/QelOpenGLEffectMgr/examples", shaders }) {
            ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
        }
        write(shaders + "/vignette.frag");
        write(root + "/secret.frag");
        program = root + "/bin/qelfx";
    }
    void TearDown() override
    {
        std::string command = "rm -rf '" + root + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }
    static void write(const std::string& path)
    {
        FILE* file = fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr) << path;
        fputs("vec4 FUNCNAME(vec2 tc) { return INPUT(tc); }\n", file);
        fclose(file);
    }
};

TEST_F(InstalledTree, BareNamesFindTheInstalledExample)
{
    const std::string expected = shaders + "/vignette.frag";
    EXPECT_EQ(qelfx::resolve_example_shader("vignette", program), expected);
    EXPECT_EQ(qelfx::resolve_example_shader("vignette.frag", program), expected);
}

TEST_F(InstalledTree, PathsFilesAndUnknownNamesStayAsGiven)
{
    const char* const kept[] = {
        "sharpen",                 // not installed here
        "../../secret",            // would leave the examples directory
        "..",                      //
        "vignette/../../secret",   // a path, never looked up
        "",                        //
        "vi gnette",               // not a plain name
    };
    for (const char* argument : kept) {
        EXPECT_EQ(qelfx::resolve_example_shader(argument, program), argument) << argument;
    }
    // A file of that name in the working directory wins over the example.
    const std::string local = root + "/vignette";
    write(local);
    ASSERT_EQ(chdir(root.c_str()), 0);
    EXPECT_EQ(qelfx::resolve_example_shader("vignette", program), "vignette");
    ASSERT_EQ(chdir("/"), 0);
}

} // namespace
