// The base of every test on the simulated /dev/i2c-N: the bus needs umockdev's preload, so a
// program started without umockdev-wrapper skips these tests, saying why, instead of failing.
#pragma once

#include "sim/i2c_dev.hpp"

#include <gtest/gtest.h>

namespace orvane::test {

class UmockdevTest : public testing::Test {
  protected:
    // A fixture that derives from this one calls it first and returns if IsSkipped().
    void SetUp() override {
        if (!sim::I2cDevBus::available()) {
            GTEST_SKIP() << "not running under umockdev-wrapper: the simulated /dev/i2c-1 "
                            "needs umockdev's preload";
        }
    }
};

}  // namespace orvane::test
