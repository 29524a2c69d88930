// One headless GL context for the whole test program, made before any test
// runs. A machine without a working context fails the run instead of
// skipping: every machine that builds this library has llvmpipe at least.
#include "kelvo/image_format.h"
#include "kelvo/init.h"
#include "varnic.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

class GLEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        int result = initgl();
        ASSERT_EQ(result, 0) << "initgl() failed: no headless GL context";
        kelvo::init_kelvo("", kelvo::KELVO_DEBUG_OFF);
    }
    void TearDown() override { uninitgl(); }
};

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // llvmpipe runs its own threads: fork-only death tests would be unsafe.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::testing::AddGlobalTestEnvironment(new GLEnvironment);
    return RUN_ALL_TESTS();
}
