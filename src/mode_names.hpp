// The operation modes' names: the one list behind the Python enum `OpMode` (its members, in
// this order) and the names orvanectl prints and accepts. The Python type stub is checked
// against the built module by stubtest, so a name changed here shows there too.
#pragma once

#include <orvane/bno055.hpp>

#include <cstddef>
#include <iterator>

namespace orvane {

struct ModeName {
    OpMode mode;
    const char* name;
};

// In the order of the chip's OPR_MODE codes, one entry per code.
inline constexpr ModeName kModeNames[] = {
    {OpMode::Config, "Config"},   {OpMode::AccOnly, "AccOnly"},
    {OpMode::MagOnly, "MagOnly"}, {OpMode::GyroOnly, "GyroOnly"},
    {OpMode::AccMag, "AccMag"},   {OpMode::AccGyro, "AccGyro"},
    {OpMode::MagGyro, "MagGyro"}, {OpMode::AMG, "AMG"},
    {OpMode::IMUPlus, "IMUPlus"}, {OpMode::Compass, "Compass"},
    {OpMode::M4G, "M4G"},         {OpMode::NDOF_FMC_Off, "NDOF_FMC_Off"},
    {OpMode::NDOF, "NDOF"},
};

namespace detail {
constexpr bool modeNamesInCodeOrder() {
    for (size_t i = 0; i < std::size(kModeNames); ++i)
        if (static_cast<size_t>(kModeNames[i].mode) != i) return false;
    return std::size(kModeNames) == static_cast<size_t>(OpMode::NDOF) + 1;
}
}  // namespace detail
static_assert(detail::modeNamesInCodeOrder(), "one name per operation mode, in code order");

// The mode's name; nullptr for a byte that is no operation mode (a chip may report one).
constexpr const char* modeName(OpMode mode) {
    for (const ModeName& m : kModeNames)
        if (m.mode == mode) return m.name;
    return nullptr;
}

}  // namespace orvane
