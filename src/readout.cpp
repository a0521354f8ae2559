// Sensor readout: one register operation per readout, decoded into engineering units.
// The success path allocates nothing; the throwing flavour allocates only its exception.
#include "consistency.hpp"
#include "decode.hpp"
#include "impl.hpp"
#include "motion_events.hpp"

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

// The fusion outputs change once per output cycle (100 Hz). UNCONFIRMED: that a burst shows
// one cycle's outputs, the sensors' registers included, rather than a cycle's update half done
// (the datasheet does not say; the simulator's bursts are whole). On that model, reads that all
// land within one cycle differ by one update at most, so of three such reads two agree.
constexpr detail::Micros kOutputPeriod{10000};
constexpr int kConfirmingReads = 3;

// A data burst from ACC_DATA_X_LSB, decoded only when it holds together (see consistency.cpp).
//
// On a bus not seen garbling, a burst that holds together alone is delivered at its first read.
// One that does not is read again once: a bus garbles reads at random, so a second read that
// holds together is delivered. A doubtful one is also delivered when the second read gives it
// byte for byte: then the chip itself said so. The temperature must follow the last one
// delivered, or agree between the two reads: a real change is confirmed that way, and so is a
// wrong first reference.
//
// Once the handle has seen the bus garble (see below), the relations are not enough in the fusion
// modes: nothing in the burst ties the gyroscope or magnetometer to the rest, and small errors
// pass the bounds. A fusion frame is then delivered only when two of up to three reads agree byte
// for byte. A bus too slow for two reads to land in one output cycle cannot confirm anything: a
// read lasting a cycle, or reads spanning one without agreeing, fall back to the last read that
// holds together, as on a bus not seen garbling. Raw sensor registers in the non-fusion modes
// change at each sensor's own rate, so two updates can land between reads in any cycle; they keep
// the single read again.
//
// Otherwise the frame is dropped and counted, with `dropped` set. An all-zero burst is passed on
// as it is: the readers tell a chip that lost its mode by it.
template <uint8_t Len, class Decode>
auto readCheckedBurst(Impl& d, Decode decode, bool* dropped) noexcept
    -> std::optional<decltype(decode(static_cast<const uint8_t*>(nullptr)))> {
    constexpr bool hasTemperature = Len > detail::kTemperatureAt;
    uint8_t reads[kConfirmingReads][Len] = {};
    detail::Verdict verdicts[kConfirmingReads] = {};
    int count = 0;  // reads so far
    const detail::Micros start = detail::clock().now();
    auto readOnce = [&] {
        if (!d.readLen(reg::ACC_DATA_X_LSB, reads[count], Len)) return false;
        ++count;
        return true;
    };
    if (!readOnce()) return std::nullopt;
    const OpMode mode = d.currentMode.load();
    // Configuration mode has no outputs to judge (and the chip shows none), nor do the
    // all-zero frames.
    if (mode == OpMode::Config || detail::zeroBytes(reads[0], Len)) return decode(reads[0]);

    auto previousTemperature = [&d]() -> std::optional<int8_t> {
        const int t = d.lastTemperature.load();
        if (t == Impl::kNoTemperature) return std::nullopt;
        return static_cast<int8_t>(t);
    };
    // Only an output burst has one (the last byte).
    auto temperatureOf = [&](int i) { return static_cast<int8_t>(reads[i][Len - 1]); };
    auto accept = [&](int i) {
        if (hasTemperature) d.lastTemperature.store(temperatureOf(i));
        return decode(reads[i]);
    };
    auto sameAs = [&](int i, int j) { return std::equal(reads[i], reads[i] + Len, reads[j]); };
    auto agrees = [&](int i) {
        for (int j = 0; j < count; ++j)
            if (j != i && sameAs(i, j)) return true;
        return false;
    };
    auto holdsAlone = [&](int i) {
        return verdicts[i] == detail::Verdict::Holds &&
               (!hasTemperature ||
                detail::temperatureFollows(temperatureOf(i), previousTemperature()));
    };
    // Among the reads so far: a doubtful read another repeats, a temperature another shares.
    auto holdsTogether = [&](int i) {
        bool temperatureShared = false;
        for (int j = 0; j < count; ++j)
            temperatureShared =
                temperatureShared || (j != i && temperatureOf(j) == temperatureOf(i));
        const bool relations = verdicts[i] == detail::Verdict::Holds ||
                               (verdicts[i] == detail::Verdict::Doubtful && agrees(i));
        return relations && (!hasTemperature || temperatureShared ||
                             detail::temperatureFollows(temperatureOf(i), previousTemperature()));
    };
    auto confirming = [&] { return detail::fusionMode(mode) && d.busGarbles.load(); };
    auto judge = [&](int i) { verdicts[i] = detail::burstVerdict(reads[i], Len, mode); };

    judge(0);
    if (!confirming() && holdsAlone(0)) return accept(0);
    while (count < (confirming() ? kConfirmingReads : 2)) {
        const detail::Micros readStart = detail::clock().now();
        if (!readOnce()) return std::nullopt;
        const int n = count - 1;
        if (detail::zeroBytes(reads[n], Len)) return decode(reads[n]);
        judge(n);
        if (!confirming()) {
            // The bus garbles when the failed first read and the second differ, and either the
            // second sets it right or both contradict what holds on every chip. Alike, they are
            // the chip's own: a chip that reset itself, or a relation it keeps differently.
            const bool setRight = holdsAlone(n);
            const bool garbledTwice = verdicts[0] == detail::Verdict::Contradicts &&
                                      verdicts[n] == detail::Verdict::Contradicts;
            if ((setRight || garbledTwice) && !sameAs(0, n)) d.noteBusGarbles();
            if (!confirming() && holdsTogether(n)) return accept(n);
        }
        if (confirming()) {
            // Two reads garbled alike in a doubtful relation or the temperature are the bus's,
            // not the chip's, when another read holds together alone.
            bool anyHoldsAlone = false;
            for (int i = 0; i < count; ++i)
                anyHoldsAlone = anyHoldsAlone || holdsAlone(i);
            if (verdicts[n] != detail::Verdict::Contradicts && agrees(n) &&
                (holdsAlone(n) || !anyHoldsAlone)) {
                return accept(n);
            }
            if (detail::clock().now() - readStart >= kOutputPeriod) break;
        }
    }
    if (confirming() && detail::clock().now() - start >= kOutputPeriod) {
        for (int i = count - 1; i >= 0; --i)
            if (holdsTogether(i)) return accept(i);
    }
    {
        std::lock_guard<std::mutex> lock(d.busMutex);
        ++d.diag.inconsistent_frames;
    }
    if (dropped) *dropped = true;
    return std::nullopt;
}

}  // namespace

void BNO055::Impl::noteBusGarbles() {
    if (busGarbles.exchange(true)) return;
    log(LogLevel::Warning, detail::kBusGarblesMessage);
}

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
