#include "kelvo/util.h"
#include "gl_test_util.h"

#include <gtest/gtest.h>

#include <EGL/egl.h>

TEST(SourceUnitName, NamesUnitsTheWayMessagesShowThem)
{
    EXPECT_EQ(kelvo::source_unit_name("/work/main/kelvo/util.cpp"), "kelvo/util");
    EXPECT_EQ(kelvo::source_unit_name("kelvo/effect_chain.cpp"), "kelvo/effect_chain");
    EXPECT_EQ(kelvo::source_unit_name("/src/OpenGLEffect.cpp"), "OpenGLEffect");
    EXPECT_EQ(kelvo::source_unit_name("OpenGLEffectEngine.cpp"), "OpenGLEffectEngine");
}

TEST(CheckError, LogsPendingErrorWithUnitAndLine)
{
    testutil::LogCapture log;
    glEnable(0xFFFF); // GL_INVALID_ENUM
    int line = __LINE__ + 1;
    check_error();
    std::string expected = "GL error 0x500 at util_test:" + std::to_string(line) + "\n";
    EXPECT_EQ(log.text(), expected);
    log.clear();
    check_error();
    EXPECT_EQ(log.text(), "");
}

TEST(ConsistencyCheck, PrintsUnitLineOperationAndCondition)
{
    EXPECT_DEATH(KELVO_CHECK(1 + 1 == 3), "util_test:[0-9]+: .*: Assertion `1 \\+ 1 == 3' failed\\.");
}
