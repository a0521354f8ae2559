#!/usr/bin/env bash
# The shared library exports the C interface and the public C++ API, and nothing internal.
set -euo pipefail
lib=$1
symbols=$(nm -D --defined-only "$lib" | c++filt)
fail=0
for wanted in bno055_create_i2c bno055_create_uart bno055_destroy bno055_begin \
              bno055_get_raw_sensor_data bno055_start_interrupt_driven_reading \
              bno055_to_euler_degrees bno055_set_interrupt_config \
              bno055_start_motion_event_polling 'orvane::BNO055::begin(orvane::OpMode)' \
              'orvane::BNO055::getAllDataNoexcept()' 'orvane::toEulerDegrees' \
              'orvane::BNO055::setInterruptConfig(orvane::InterruptConfig const&)' \
              'orvane::motionSourceName(orvane::MotionSource)' \
              'orvane::modeName(orvane::OpMode)' bno055_mode_name \
              'typeinfo for orvane::IMUError' \
              'orvane::BNO055::openStream(double, unsigned long)' \
              'orvane::BNO055::setReaderOptions(orvane::ReaderOptions const&)' \
              'orvane::BNO055::logToStderr(orvane::LogLevel, std::basic_string_view<char, std::char_traits<char> >)' \
              'orvane::Stream<orvane::Timestamped<orvane::BNO055::AllData> >::pop(' \
              'orvane::Stream<orvane::Timestamped<orvane::BNO055::RawSensorData> >::fd() const' \
              bno055_open_stream bno055_stream_pop bno055_set_reader_options; do
    if ! grep -qF -- "$wanted" <<<"$symbols"; then
        echo "missing export: $wanted"
        fail=1
    fi
done
# Every orvane symbol belongs to the public classes or the free functions. The library's own
# uses of standard containers of public records (the streams' vectors of samples) are exported as
# weak symbols, like the same instantiations in any program.
internal=$(grep -E 'orvane::' <<<"$symbols" |
           grep -vE 'orvane::BNO055::([A-Za-z0-9_~]+|operator=)\(|orvane::Stream<orvane::Timestamped<orvane::BNO055::(AllData|RawSensorData)> >::([A-Za-z0-9_~]+|operator=)\(|orvane::(toEulerDegrees|motionSourceName|modeName)\(|orvane::IMUError$' |
           grep -vE '^[0-9a-f]+ W (void )?std::vector<orvane::Timestamped<orvane::BNO055::(AllData|RawSensorData)>' || true)
internal+=$(grep -E 'Impl|orvane::detail|ReaderThread|PollingReader|orvane::sim' <<<"$symbols" || true)
if [ -n "$internal" ]; then
    echo "internal symbols exported:"
    echo "$internal"
    fail=1
fi
count=$(grep -c . <<<"$symbols")
echo "$count exported symbols checked"
exit $fail
