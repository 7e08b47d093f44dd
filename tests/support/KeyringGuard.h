/*
 * Ends the calling test case early when SecretStore reports itself unavailable: as a failure if
 * LARKSPAN_HEADLESS_INNER is set, even to an empty value, and as a skip otherwise.
 */
#pragma once
// Inside scripts/headless.sh a real keyring must answer; elsewhere the keyring cases are skipped.
#include "platform/SecretStore.h"

#include <QtGlobal>
#include <gtest/gtest.h>

// FAIL and GTEST_SKIP return from the function they stand in, so this belongs directly in the test
// body; within a helper, only the helper would end.
#define LARKSPAN_REQUIRE_KEYRING()                                                                          \
    do {                                                                                                    \
        if (!SecretStore::isAvailable()) {                                                                  \
            if (qEnvironmentVariableIsSet("LARKSPAN_HEADLESS_INNER"))                                       \
                FAIL() << "no secret service on the test bus";                                              \
            GTEST_SKIP() << "no secret service";                                                            \
        }                                                                                                   \
    } while (0)
