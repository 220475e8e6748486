// ASSERT_TRUE for coroutine bodies, which cannot `return`.
#pragma once

#include <gtest/gtest.h>

#define CO_ASSERT_TRUE(condition)    \
    if (condition) {                 \
    } else {                         \
        ADD_FAILURE() << #condition; \
        co_return;                   \
    }
