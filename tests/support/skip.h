// Skips, visibly and with the reason, a test whose platform need is missing.
#ifndef QUIB_TESTS_SKIP_H
#define QUIB_TESTS_SKIP_H

#include <string>

#include <gtest/gtest.h>

#include "runner.h"
#include "util.h"

// A real KVM.
#define QUIB_REQUIRE_KVM()                                                                                             \
    do {                                                                                                               \
        std::string why_ = quibtest::kvm_unavailable();                                                                \
        if (!why_.empty())                                                                                             \
            GTEST_SKIP() << "needs /dev/kvm: " << why_;                                                                \
    } while (0)

// KVM, and TAP devices in network namespaces of the test's own.
#define QUIB_REQUIRE_TAP()                                                                                             \
    do {                                                                                                               \
        QUIB_REQUIRE_KVM();                                                                                            \
        std::string tap_why_ = quibtest::tap_unavailable();                                                            \
        if (!tap_why_.empty())                                                                                         \
            GTEST_SKIP() << "needs root, /dev/net/tun and ip: " << tap_why_;                                           \
    } while (0)

// A real second user (quibtest::other_user u;).
#define QUIB_REQUIRE_OTHER_USER(u)                                                                                     \
    do {                                                                                                               \
        if (!(u).unavailable.empty())                                                                                  \
            GTEST_SKIP() << "needs a second user: " << (u).unavailable;                                                \
    } while (0)

#endif
