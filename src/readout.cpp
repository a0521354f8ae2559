// Sensor readout: one register operation per readout, decoded into engineering units.
// The success path allocates nothing; the throwing flavour allocates only its exception.
#include "consistency.hpp"
#include "decode.hpp"
#include "impl.hpp"

#include <algorithm>
#include <cmath>

namespace orvane {
namespace {

// Register blocks read by the single-quantity readouts.
constexpr uint8_t kVectorBytes = 6, kQuatBytes = 8, kRawBytes = detail::kSensorBurstBytes,
                  kAllBytes = detail::kOutputBurstBytes;

using namespace detail::decode;

template <class T>
T orThrow(std::optional<T> value, const char* message) {
    if (!value) throw IMUError(message);
    return *value;
}

// One block read, decoded only when it succeeded.
template <uint8_t Len, class Decode>
auto readBlock(Impl& d, uint8_t reg, Decode decode) noexcept
    -> std::optional<decltype(decode(static_cast<const uint8_t*>(nullptr)))> {
    uint8_t buffer[Len] = {};
    if (!d.readLen(reg, buffer, Len)) return std::nullopt;
    return decode(buffer);
}

std::optional<Vector3> readVector(Impl& d, uint8_t reg, float scale) noexcept {
    return readBlock<kVectorBytes>(d, reg, [scale](const uint8_t* b) { return vector(b, scale); });
}

// A data burst from ACC_DATA_X_LSB, decoded only when it holds together (see consistency.cpp).
// One that does not is read again once: a bus garbles reads at random, so a second read that
// holds together is delivered. A doubtful one is also delivered when the second read gives it
// byte for byte: then the chip itself said so. Otherwise the frame is dropped and counted, with
// `dropped` set. The temperature must follow the last one delivered, or agree between the two
// reads: a real change is confirmed that way, and so is a wrong first reference. An all-zero
// burst is passed on as it is: the readers tell a chip that lost its mode by it.
template <uint8_t Len, class Decode>
auto readCheckedBurst(Impl& d, Decode decode, bool* dropped) noexcept
    -> std::optional<decltype(decode(static_cast<const uint8_t*>(nullptr)))> {
    constexpr bool hasTemperature = Len > detail::kTemperatureAt;
    uint8_t first[Len] = {}, second[Len] = {};
    if (!d.readLen(reg::ACC_DATA_X_LSB, first, Len)) return std::nullopt;
    const OpMode mode = d.currentMode.load();
    auto previousTemperature = [&d]() -> std::optional<int8_t> {
        const int t = d.lastTemperature.load();
        if (t == Impl::kNoTemperature) return std::nullopt;
        return static_cast<int8_t>(t);
    };
    // Only an output burst has one (the last byte).
    auto temperatureOf = [](const uint8_t* b) { return static_cast<int8_t>(b[Len - 1]); };
    auto accept = [&](const uint8_t* b) {
        if (hasTemperature) d.lastTemperature.store(temperatureOf(b));
        return decode(b);
    };
    auto temperatureFollows = [&](const uint8_t* b) {
        return !hasTemperature ||
               detail::temperatureFollows(temperatureOf(b), previousTemperature());
    };
    // Configuration mode has no outputs to judge (and the chip shows none), nor do the
    // all-zero frames.
    if (mode == OpMode::Config || detail::zeroBytes(first, Len)) return decode(first);
    if (detail::burstVerdict(first, Len, mode) == detail::Verdict::Holds &&
        temperatureFollows(first)) {
        return accept(first);
    }
    if (!d.readLen(reg::ACC_DATA_X_LSB, second, Len)) return std::nullopt;
    if (detail::zeroBytes(second, Len)) return decode(second);
    const detail::Verdict verdict = detail::burstVerdict(second, Len, mode);
    const bool holds =
        verdict == detail::Verdict::Holds ||
        (verdict == detail::Verdict::Doubtful && std::equal(first, first + Len, second));
    const bool temperatureHolds = temperatureFollows(second) ||
                                  (hasTemperature && temperatureOf(first) == temperatureOf(second));
    if (holds && temperatureHolds) return accept(second);
    {
        std::lock_guard<std::mutex> lock(d.busMutex);
        ++d.diag.inconsistent_frames;
    }
    if (dropped) *dropped = true;
    return std::nullopt;
}

}  // namespace

std::optional<BNO055::RawSensorData> BNO055::Impl::readRawSensorData(bool* dropped) noexcept {
    return readCheckedBurst<kRawBytes>(*this, rawSensorData, dropped);
}

std::optional<BNO055::AllData> BNO055::Impl::readAllData(bool* dropped) noexcept {
    return readCheckedBurst<kAllBytes>(*this, allData, dropped);
}

// Public face: the three flavours of each quantity.
std::optional<Vector3> BNO055::getAccelerometerNoexcept() noexcept {
    return readVector(*impl_, reg::ACC_DATA_X_LSB, kAccelScale);
}
std::optional<Vector3> BNO055::getMagnetometerNoexcept() noexcept {
    return readVector(*impl_, reg::MAG_DATA_X_LSB, kMagScale);
}
std::optional<Vector3> BNO055::getGyroscopeNoexcept() noexcept {
    return readVector(*impl_, reg::GYR_DATA_X_LSB, kAngleScale);
}
std::optional<Vector3> BNO055::getEulerAnglesNoexcept() noexcept {
    return readBlock<kVectorBytes>(*impl_, reg::EUL_Heading_LSB, euler);
}
std::optional<Vector3> BNO055::getLinearAccelerationNoexcept() noexcept {
    return readVector(*impl_, reg::LIA_Data_X_LSB, kAccelScale);
}
std::optional<Vector3> BNO055::getGravityNoexcept() noexcept {
    return readVector(*impl_, reg::GRV_Data_X_LSB, kAccelScale);
}
std::optional<Quaternion> BNO055::getQuaternionNoexcept() noexcept {
    return readBlock<kQuatBytes>(*impl_, reg::QUA_Data_w_LSB, quaternion);
}
std::optional<int8_t> BNO055::getTemperatureNoexcept() noexcept {
    uint8_t value = 0;
    if (!impl_->read8(reg::TEMP, value)) return std::nullopt;
    return static_cast<int8_t>(value);
}
std::optional<BNO055::RawSensorData> BNO055::getRawSensorDataNoexcept() noexcept {
    return impl_->readRawSensorData();
}
std::optional<BNO055::AllData> BNO055::getAllDataNoexcept() noexcept {
    return impl_->readAllData();
}

Vector3 BNO055::getAccelerometer() {
    return orThrow(getAccelerometerNoexcept(), "Failed to read accelerometer data");
}
Vector3 BNO055::getMagnetometer() {
    return orThrow(getMagnetometerNoexcept(), "Failed to read magnetometer data");
}
Vector3 BNO055::getGyroscope() {
    return orThrow(getGyroscopeNoexcept(), "Failed to read gyroscope data");
}
Vector3 BNO055::getEulerAngles() {
    return orThrow(getEulerAnglesNoexcept(), "Failed to read euler angles");
}
Vector3 BNO055::getLinearAcceleration() {
    return orThrow(getLinearAccelerationNoexcept(), "Failed to read linear acceleration data");
}
Vector3 BNO055::getGravity() {
    return orThrow(getGravityNoexcept(), "Failed to read gravity data");
}
Quaternion BNO055::getQuaternion() {
    return orThrow(getQuaternionNoexcept(), "Failed to read quaternion data");
}
int8_t BNO055::getTemperature() {
    return orThrow(getTemperatureNoexcept(), "Failed to get temperature");
}
BNO055::RawSensorData BNO055::getRawSensorData() {
    return orThrow(getRawSensorDataNoexcept(), "Failed to burst-read raw sensor data");
}

Vector3 BNO055::getAccelerometerOrDefault() noexcept {
    return getAccelerometerNoexcept().value_or(Vector3{});
}
Vector3 BNO055::getMagnetometerOrDefault() noexcept {
    return getMagnetometerNoexcept().value_or(Vector3{});
}
Vector3 BNO055::getGyroscopeOrDefault() noexcept {
    return getGyroscopeNoexcept().value_or(Vector3{});
}
Vector3 BNO055::getEulerAnglesOrDefault() noexcept {
    return getEulerAnglesNoexcept().value_or(Vector3{});
}
Vector3 BNO055::getLinearAccelerationOrDefault() noexcept {
    return getLinearAccelerationNoexcept().value_or(Vector3{});
}
Vector3 BNO055::getGravityOrDefault() noexcept {
    return getGravityNoexcept().value_or(Vector3{});
}
Quaternion BNO055::getQuaternionOrDefault() noexcept {
    return getQuaternionNoexcept().value_or(Quaternion{});
}
int8_t BNO055::getTemperatureOrDefault() noexcept {
    return getTemperatureNoexcept().value_or(0);
}

Vector3 toEulerDegrees(const Quaternion& q) {
    const float w = q.w, x = q.x, y = q.y, z = q.z;
    const float roll = atan2f(2.0f * (w * x + y * z), 1.0f - 2.0f * (x * x + y * y));
    const float s = 2.0f * (w * y - z * x);
    // Past ±1 (gimbal lock, or a quaternion a little off unit length) asinf has no answer.
    const float pitch = std::fabs(s) >= 1.0f ? std::copysign(1.5707964f, s) : asinf(s);
    const float yaw = atan2f(2.0f * (w * z + x * y), 1.0f - 2.0f * (y * y + z * z));

    constexpr float kPi = 3.1415927f;
    auto degrees = [](float radians) { return (radians * 180.0f) / kPi; };
    float yawDegrees = degrees(yaw);
    if (yawDegrees < 0.0f) yawDegrees += 360.0f;
    return {degrees(roll), degrees(pitch), yawDegrees};
}

}  // namespace orvane
