// Sensor readout: byte patterns to engineering units, the three flavours, the bursts, and the
// host-side Euler conversion.
#include "tests/support/allocation_counter.hpp"
#include "tests/support/sim_device.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace orvane;
using namespace orvane::test;
using testing::ElementsAre;

namespace {

// The scales, built independently of the driver's constants.
const float kAccel = 0.01f;
// A power of two, so scaling a 16-bit word is exact: 16 counts give 1.0 and a single count gives
// 0.0625.
const float kMag = 1.0f / 16.0f;
// Radians per count, with 16 counts to the degree: pi / 180 / 16 = pi / 2880. The division runs in
// double and is rounded once to float, and the exact comparisons below depend on that last bit.
// Gyroscope and Euler words share this scale.
const float kAngle = static_cast<float>(M_PI / 2880.0);
// The word 0x4000 (16384) stands for 1.0, so a signed word spans -2.0 to just under 2.0. This
// scale is exact too.
const float kQuat = 1.0f / 16384.0f;

struct ReadoutBench : SimHandle {
    // The chip holds its output registers still in configuration mode, so poked bytes stay.
    void put(uint8_t reg, std::vector<uint8_t> bytes) {
        // Bytes go to consecutive page-0 registers, low byte of each word first: {0x00, 0x80} is
        // the word 0x8000, or -32768.
        for (size_t i = 0; i < bytes.size(); ++i) {
            chip.poke(0, static_cast<uint8_t>(reg + i), bytes[i]);
        }
    }
};

// A plain vector lets the container matchers and == compare all components at once and print them
// when they differ.
std::vector<float> components(const Vector3& v) {
    return {v.x, v.y, v.z};
}
// The scalar part w comes first, in the same order as the chip's quaternion registers.
std::vector<float> components(const Quaternion& q) {
    return {q.w, q.x, q.y, q.z};
}

}  // namespace

// Plants raw bytes in the output registers, reads them through the public getter and compares the
// floats without a tolerance. No case calls begin(), because the chip has to stay in configuration
// mode for the planted bytes to survive.
TEST(Readout, DecodesRegisterWordsIntoUnits) {
    struct Case {
        const char* name;
        uint8_t reg;
        std::vector<uint8_t> bytes;
        // Every getter's result becomes a vector, so three-axis, quaternion and single-value
        // readings share one table.
        std::function<std::vector<float>(BNO055&)> read;
        std::vector<float> expected;  // compared bit for bit
    };
    auto accel = [](BNO055& b) { return components(b.getAccelerometer()); };
    // Words are little-endian two's complement: {0xF0, 0xFF} is 0xFFF0 = -16, which reads as -1.0
    // µT or -1 °/s. The Euler registers run heading, roll, pitch, so counts 16, 32, 48 must come
    // back as x = 32, y = 48, z = 16. A heading of 0x1680 = 5760 counts is a full turn and stays 2
    // pi instead of folding to 0. Temperature is one signed byte, so 0xF6 is -10.
    const Case cases[] = {
        {"accelerometer limits and exact 1.0",
         reg::ACC_DATA_X_LSB,
         {0x00, 0x80, 0xFF, 0x7F, 100, 0},
         accel,
         {-32768.0f * kAccel, 32767.0f * kAccel, 1.0f}},
        {"magnetometer 1/16 µT",
         reg::MAG_DATA_X_LSB,
         {16, 0, 0xF0, 0xFF, 1, 0},
         [](BNO055& b) { return components(b.getMagnetometer()); },
         {1.0f, -1.0f, 0.0625f}},
        {"gyroscope 1 °/s",
         reg::GYR_DATA_X_LSB,
         {16, 0, 0, 0, 0xF0, 0xFF},
         [](BNO055& b) { return components(b.getGyroscope()); },
         {0.017453292f, 0.0f, -0.017453292f}},
        {"euler reordered to roll, pitch, heading",
         reg::EUL_Heading_LSB,
         {0x10, 0x00, 0x20, 0x00, 0x30, 0x00},
         [](BNO055& b) { return components(b.getEulerAngles()); },
         {32 * kAngle, 48 * kAngle, 16 * kAngle}},
        {"euler heading 360°",
         reg::EUL_Heading_LSB,
         {0x80, 0x16, 0, 0, 0, 0},
         [](BNO055& b) { return components(b.getEulerAngles()); },
         {0.0f, 0.0f, 6.2831855f}},
        {"quaternion identity",
         reg::QUA_Data_w_LSB,
         {0x00, 0x40, 0, 0, 0, 0, 0, 0},
         [](BNO055& b) { return components(b.getQuaternion()); },
         {1.0f, 0.0f, 0.0f, 0.0f}},
        {"quaternion components",
         reg::QUA_Data_w_LSB,
         {0x00, 0x20, 0x00, 0xE0, 1, 0, 0, 0x80},
         [](BNO055& b) { return components(b.getQuaternion()); },
         {0.5f, -0.5f, kQuat, -2.0f}},
        {"linear acceleration",
         reg::LIA_Data_X_LSB,
         {100, 0, 0x9C, 0xFF, 1, 0},
         [](BNO055& b) { return components(b.getLinearAcceleration()); },
         {1.0f, -1.0f, kAccel}},
        {"gravity",
         reg::GRV_Data_X_LSB,
         {0xD4, 0x03, 0, 0, 0x2C, 0xFC},
         [](BNO055& b) { return components(b.getGravity()); },
         {980.0f * kAccel, 0.0f, -980.0f * kAccel}},
        {"temperature -10",
         reg::TEMP,
         {0xF6},
         [](BNO055& b) { return std::vector<float>{float(b.getTemperature())}; },
         {-10.0f}},
        {"temperature 25",
         reg::TEMP,
         {0x19},
         [](BNO055& b) { return std::vector<float>{float(b.getTemperature())}; },
         {25.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new chip for each case keeps bytes planted by one case out of the next.
        ReadoutBench bench;
        bench.put(c.reg, c.bytes);
        // Pointwise also fails when the lengths differ, so a missing component cannot pass.
        EXPECT_THAT(c.read(bench.imu), testing::Pointwise(testing::Eq(), c.expected));
    }
    // The named constants the exact cases stand for.
    EXPECT_EQ(100.0f * kAccel, 1.0f);
    // 16 counts are one degree, which ties the scale to the literal used in the gyroscope case.
    EXPECT_EQ(16.0f * kAngle, 0.017453292f);
    // 5760 counts are 360 degrees, the literal used in the full-turn case.
    EXPECT_EQ(5760.0f * kAngle, 6.2831855f);
}

// With the chip gone, the plain getters throw IMUError, the Noexcept ones return an empty result
// and the OrDefault ones return a neutral value.
TEST(Readout, EachFlavourReportsAFailedReadItsOwnWay) {
    ReadoutBench bench;
    bench.chip.setAbsent(true);
    BNO055& imu = bench.imu;

    struct Throwing {
        std::function<void()> call;
        const char* message;
    };
    // The wording is not uniform (temperature says "get", the burst says "burst-read"), so each
    // text is spelled out instead of being built from a pattern.
    const Throwing throwing[] = {
        {[&] { imu.getAccelerometer(); }, "Failed to read accelerometer data"},
        {[&] { imu.getMagnetometer(); }, "Failed to read magnetometer data"},
        {[&] { imu.getGyroscope(); }, "Failed to read gyroscope data"},
        {[&] { imu.getEulerAngles(); }, "Failed to read euler angles"},
        {[&] { imu.getLinearAcceleration(); }, "Failed to read linear acceleration data"},
        {[&] { imu.getGravity(); }, "Failed to read gravity data"},
        {[&] { imu.getQuaternion(); }, "Failed to read quaternion data"},
        {[&] { imu.getTemperature(); }, "Failed to get temperature"},
        {[&] { imu.getRawSensorData(); }, "Failed to burst-read raw sensor data"},
    };
    for (const Throwing& t : throwing) {
        try {
            t.call();
            // ADD_FAILURE does not end the test, so the remaining getters are still checked after
            // one fails to throw.
            ADD_FAILURE() << "no exception for " << t.message;
        } catch (const IMUError& e) {
            EXPECT_STREQ(e.what(), t.message);
        }
    }

    EXPECT_FALSE(imu.getAccelerometerNoexcept());
    EXPECT_FALSE(imu.getMagnetometerNoexcept());
    EXPECT_FALSE(imu.getGyroscopeNoexcept());
    EXPECT_FALSE(imu.getEulerAnglesNoexcept());
    EXPECT_FALSE(imu.getLinearAccelerationNoexcept());
    EXPECT_FALSE(imu.getGravityNoexcept());
    EXPECT_FALSE(imu.getQuaternionNoexcept());
    EXPECT_FALSE(imu.getTemperatureNoexcept());
    EXPECT_FALSE(imu.getRawSensorDataNoexcept());
    EXPECT_FALSE(imu.getAllDataNoexcept());

    // The braced list holds copies of the six results, and it lives until the loop ends.
    for (const Vector3& v : {imu.getAccelerometerOrDefault(), imu.getMagnetometerOrDefault(),
                             imu.getGyroscopeOrDefault(), imu.getEulerAnglesOrDefault(),
                             imu.getLinearAccelerationOrDefault(), imu.getGravityOrDefault()}) {
        EXPECT_THAT(components(v), ElementsAre(0.0f, 0.0f, 0.0f));
    }
    // The fallback is the identity rotation, not four zeros, because a zero quaternion describes
    // no rotation at all.
    EXPECT_THAT(components(imu.getQuaternionOrDefault()), ElementsAre(1.0f, 0.0f, 0.0f, 0.0f));
    // Zero is also a possible temperature, so a caller who must tell a failure from a reading
    // needs one of the other two flavours.
    EXPECT_EQ(imu.getTemperatureOrDefault(), 0);
}

TEST(Readout, AllDataIsOneBurstThatAgreesWithTheChipFieldByField) {
    ReadoutBench bench;
    ASSERT_TRUE(bench.imu.begin(OpMode::NDOF));
    bench.clock.advance(std::chrono::milliseconds(2345));
    // Drops the transactions made by begin(), which would otherwise be counted with the burst.
    bench.clearHistory();

    const std::optional<BNO055::AllData> d = bench.imu.getAllDataNoexcept();
    ASSERT_TRUE(d);
    const auto log = bench.chip.transactions();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].op, sim::Op::Read);
    EXPECT_EQ(log[0].reg, 0x08);
    // Six vectors of 6 bytes, a quaternion of 8 and one temperature byte: 36 + 8 + 1 = 45.
    EXPECT_EQ(log[0].bytes.size(), 45u);

    // The index is taken after the read. It names the same sample because the test does not
    // advance the virtual clock in between.
    const sim::Sample s = sim::motionSample(bench.chip.currentSampleIndex());
    auto vec = [](const std::array<int16_t, 3>& w, float scale) {
        return std::vector<float>{w[0] * scale, w[1] * scale, w[2] * scale};
    };
    EXPECT_EQ(components(d->accel), vec(s.acc, kAccel));
    EXPECT_EQ(components(d->mag), vec(s.mag, kMag));
    EXPECT_EQ(components(d->gyro), vec(s.gyr, kAngle));
    // The sample keeps register order (heading, roll, pitch), hence the indices 1, 2, 0.
    EXPECT_EQ(components(d->euler),
              (std::vector<float>{s.eul[1] * kAngle, s.eul[2] * kAngle, s.eul[0] * kAngle}));
    EXPECT_EQ(components(d->linear_accel), vec(s.lia, kAccel));
    EXPECT_EQ(components(d->gravity), vec(s.grv, kAccel));
    EXPECT_EQ(components(d->quat), (std::vector<float>{s.qua[0] * kQuat, s.qua[1] * kQuat,
                                                       s.qua[2] * kQuat, s.qua[3] * kQuat}));
    EXPECT_EQ(d->temp, s.temp);

    // The host's Euler conversion of the chip's quaternion agrees with the chip's own angles.
    const Vector3 e = toEulerDegrees(d->quat);
    // The driver's angles are in radians and the conversion's in degrees. The tolerance of 0.2
    // degrees is about three counts of 1/16 degree.
    EXPECT_NEAR(e.x, d->euler.x * 180 / M_PI, 0.2);
    EXPECT_NEAR(e.y, d->euler.y * 180 / M_PI, 0.2);
    // Yaw is compared around the circle: 359.95 against 0.05 differs by 359.9, which remainder()
    // turns into -0.1.
    EXPECT_NEAR(std::remainder(e.z - d->euler.z * 180 / M_PI, 360.0), 0.0, 0.2);
}

TEST(Readout, RawSensorDataIsOneEighteenByteBurst) {
    ReadoutBench bench;
    ASSERT_TRUE(bench.imu.begin(OpMode::AMG));
    bench.clearHistory();
    const BNO055::RawSensorData r = bench.imu.getRawSensorData();
    const auto log = bench.chip.transactions();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].reg, 0x08);
    // Accelerometer, magnetometer and gyroscope at 6 bytes each.
    EXPECT_EQ(log[0].bytes.size(), 18u);
    const sim::Sample s = sim::motionSample(bench.chip.currentSampleIndex());
    // A different axis is taken from each sensor, so swapped sensors or shifted words show up.
    EXPECT_EQ(r.accel.z, s.acc[2] * kAccel);
    EXPECT_EQ(r.mag.y, s.mag[1] * kMag);
    EXPECT_EQ(r.gyro.x, s.gyr[0] * kAngle);
}

TEST(Readout, TheSuccessPathAllocatesNothing) {
    // A bus that answers without allocating, so every allocation counted is the driver's.
    struct QuietBus final : Transport {
        bool open() override { return true; }
        void close() override {}
        bool write8(uint8_t, uint8_t) override { return true; }
        bool writeLen(uint8_t, const uint8_t*, uint8_t) override { return true; }
        bool read8(uint8_t, uint8_t& value) override {
            // Decodes to 25, the temperature expected in the loop below.
            value = 0x19;
            return true;
        }
        bool readLen(uint8_t, uint8_t* buffer, uint8_t len) override {
            for (uint8_t i = 0; i < len; ++i)
                buffer[i] = i;
            return true;
        }
    };
    BNO055 imu(std::make_unique<QuietBus>());
    ASSERT_TRUE(imu.getAllDataNoexcept());  // the first access opens the bus

    // Taken after construction and the first read, so the cost of setting up and opening is left
    // out.
    const long before = test::allocations();
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(imu.getAllDataNoexcept());
        ASSERT_TRUE(imu.getRawSensorDataNoexcept());
        ASSERT_TRUE(imu.getQuaternionNoexcept());
        ASSERT_EQ(imu.getTemperature(), 25);
        imu.getGravity();
        imu.getEulerAnglesOrDefault();
    }
    EXPECT_EQ(test::allocations() - before, 0);
}

TEST(ToEulerDegrees, ConvertsOnTheHostWithAClampedPitchAndAWrappedYaw) {
    // A quaternion holds half the rotation angle, so a 90 degree turn uses the sine and cosine of
    // 45 degrees.
    const float c45 = std::cos(static_cast<float>(M_PI / 4));
    const float s45 = std::sin(static_cast<float>(M_PI / 4));
    struct Case {
        const char* name;
        Quaternion q;
        Vector3 expected;
        // Zero demands the exact float.
        float tolerance;
    };
    // 0.7072 is slightly more than the square root of one half, so the sine of the pitch comes to
    // 2 * 0.7072 * 0.7072 = 1.00026. That is outside the domain of asin and would give NaN without
    // the clamp. In the last row the yaw is about -1e-6 degrees. Adding 360 rounds to exactly
    // 360.0, as floats there lie about 3e-5 apart, so the upper end of the yaw range can be
    // reached.
    const Case cases[] = {
        {"identity", {1, 0, 0, 0}, {0, 0, 0}, 0},
        {"yaw +90", {c45, 0, 0, s45}, {0, 0, 89.99999f}, 1e-4f},
        {"yaw -90 wraps to 270", {c45, 0, 0, -s45}, {0, 0, 270.0f}, 1e-4f},
        {"pitch clamped at +90", {0.7072f, 0, 0.7072f, 0}, {180.0f, 90.0f, 180.0f}, 0},
        {"pitch clamped at -90", {0.7072f, 0, -0.7072f, 0}, {180.0f, -90.0f, 180.0f}, 0},
        {"pitch just inside the domain", {c45, 0, s45, 0}, {0, 89.98f, 0}, 0.02f},
        {"yaw a hair below zero rounds to 360", {1, 0, 0, -1e-8f}, {0, 0, 360.0f}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Vector3 e = toEulerDegrees(c.q);
        EXPECT_NEAR(e.x, c.expected.x, c.tolerance);
        EXPECT_NEAR(e.y, c.expected.y, c.tolerance);
        EXPECT_NEAR(e.z, c.expected.z, c.tolerance);
    }

    const Vector3 negativeZero = toEulerDegrees({1, -0.0f, 0, -0.0f});
    // Negative zero compares equal to zero, so this line cannot see the sign and the next one
    // checks it.
    EXPECT_EQ(negativeZero.z, 0.0f);
    EXPECT_TRUE(std::signbit(negativeZero.z));  // not less than zero: not wrapped

    const Vector3 nan = toEulerDegrees({NAN, 0, 0, 0});
    EXPECT_TRUE(std::isnan(nan.y));  // NaN goes through asinf, without a clamp
}
