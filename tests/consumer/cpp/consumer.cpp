// A C++ program built against the installed library with find_package.
#include <orvane/bno055.hpp>

#include <cstdio>

namespace {

// A bus that is never there.
class NoBus final : public orvane::Transport {
  public:
    bool open() override { return false; }
    void close() override {}
    bool write8(uint8_t, uint8_t) override { return false; }
    bool writeLen(uint8_t, const uint8_t*, uint8_t) override { return false; }
    bool read8(uint8_t, uint8_t&) override { return false; }
    bool readLen(uint8_t, uint8_t*, uint8_t) override { return false; }
};

}  // namespace

int main() {
    orvane::BNO055 imu(std::make_unique<NoBus>());
    imu.setLogger([](orvane::LogLevel, std::string_view) {});
    bool caught = false;
    try {
        imu.getCalibrationStatus();
    } catch (const orvane::IMUError& e) {  // thrown inside the library, caught here
        caught = std::string_view(e.what()) == "Failed to get calibration status";
    }
    const orvane::Vector3 e = orvane::toEulerDegrees(orvane::Quaternion{});
    const bool ok = caught && imu.getDiagnostics().read_failures == 4 && e.z == 0.0f;
    std::puts(ok ? "C++ consumer: ok" : "C++ consumer: FAILED");
    return ok ? 0 : 1;
}
