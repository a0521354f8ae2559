/*
 * Keeps one simulated chip and its pseudo-terminal in globals behind plain C functions; the
 * accessors dereference the chip unchecked, so call them only between a successful sim_start and
 * sim_stop.
 */
#include "sim_shim.h"

#include "sim/chip.hpp"
#include "sim/uart_pty.hpp"
#include "sim/virtual_clock.hpp"

#include <chrono>
#include <memory>
#include <thread>

namespace {

orvane::sim::SystemClock steady;
std::unique_ptr<orvane::sim::Chip> chip;
std::unique_ptr<orvane::sim::UartPty> pty;
// Owns the text sim_start returns a pointer into.
std::string port;

}  // namespace

extern "C" {

const char* sim_start(void) {
    try {
        chip = std::make_unique<orvane::sim::Chip>(steady);
        pty = std::make_unique<orvane::sim::UartPty>(*chip);
        port = pty->portPath();
        return port.c_str();
    } catch (...) {
        // An exception must not unwind into the C caller.
        return nullptr;
    }
}

void sim_stop(void) {
    // Goes first because it was built on *chip.
    pty.reset();
    chip.reset();
}

void sim_set_calibration_status(uint8_t calib_stat) {
    chip->setCalibrationStatus(calib_stat);
}

void sim_offsets(uint8_t out[22]) {
    const auto offsets = chip->offsets();
    std::copy(offsets.begin(), offsets.end(), out);
}

size_t sim_transactions(void) {
    // An unchanged count shows that a refused call sent nothing.
    return chip->transactions().size();
}

uint8_t sim_peek(uint8_t page, uint8_t reg) {
    return chip->peek(page, reg);
}

void sim_poke(uint8_t page, uint8_t reg, uint8_t value) {
    chip->poke(page, reg, value);
}

}  // extern "C"
