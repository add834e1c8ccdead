// The main of every test program: private namespaces first, then the tests.
#include <gtest/gtest.h>

#include "support/isolation.h"

int main(int argc, char** argv)
{
    havrel::testing::isolate_test_process();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
