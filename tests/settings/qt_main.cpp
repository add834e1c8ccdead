// The settings tests' main: private namespaces first (support/isolation.h), then one
// QCoreApplication for the whole run, since the model's requests and the test's listener
// run on its event loop.
#include <QCoreApplication>

#include <gtest/gtest.h>

#include "support/isolation.h"

int main(int argc, char** argv)
{
    havrel::testing::isolate_test_process();
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
