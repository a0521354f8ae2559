# The driver's sources, for every build that compiles the driver: the library (CMakeLists.txt)
# and the instrumented copy the fuzzers link (fuzz/CMakeLists.txt).
set(ORVANE_DRIVER_SOURCES
  after_fork.cpp
  bno055.cpp
  bno055_c.cpp
  bringup.cpp
  bus_i2c.cpp
  bus_uart.cpp
  calibration.cpp
  clock.cpp
  consistency.cpp
  file_io.cpp
  motion_events.cpp
  readers.cpp
  readout.cpp
  register_access.cpp
  stream.cpp
)
get_filename_component(ORVANE_DRIVER_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/../src ABSOLUTE)
list(TRANSFORM ORVANE_DRIVER_SOURCES PREPEND ${ORVANE_DRIVER_SOURCE_DIR}/)
