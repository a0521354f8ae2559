// The sensor offsets as Python passes them to set_sensor_offsets: whatever pybind11 converts to
// a 22-byte array (a sequence of 22 ints 0 to 255), and `bytes`, which it refuses as
// string-like.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace orvane::python {

struct SensorOffsets {
    std::array<uint8_t, 22> bytes{};
};

}  // namespace orvane::python

namespace pybind11::detail {

template <>
struct type_caster<orvane::python::SensorOffsets> {
    using ArrayCaster = make_caster<std::array<uint8_t, 22>>;
    PYBIND11_TYPE_CASTER(orvane::python::SensorOffsets, ArrayCaster::name);

    bool load(handle src, bool convert) {
        if (PyBytes_Check(src.ptr())) {
            if (PyBytes_GET_SIZE(src.ptr()) != static_cast<Py_ssize_t>(value.bytes.size()))
                return false;
            std::memcpy(value.bytes.data(), PyBytes_AS_STRING(src.ptr()), value.bytes.size());
            return true;
        }
        ArrayCaster array;
        if (!array.load(src, convert)) return false;
        value.bytes = cast_op<std::array<uint8_t, 22>&&>(std::move(array));
        return true;
    }
};

}  // namespace pybind11::detail
