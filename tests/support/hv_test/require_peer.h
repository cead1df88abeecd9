#pragma once

#include <cstdlib>
#include <gtest/gtest.h>

// A peer or package a test needs (a server, a browser, a Debian data package).
// Missing, it fails the test when CI is set, where scripts/bootstrap installs
// everything, and is a visible skip elsewhere. Use it in a TEST body or SetUp.
#define HV_REQUIRE_PEER(available, what)                                                                     \
    do {                                                                                                     \
        if (!(available)) {                                                                                  \
            if (std::getenv("CI") != nullptr)                                                                \
                FAIL() << "missing " << what << " (CI is set, so this is a failure)";                        \
            GTEST_SKIP() << "missing " << what;                                                              \
        }                                                                                                    \
    } while (0)
