/* A simulated chip for C test programs: a chip model served on a pseudo-terminal, running on
 * the system clock. */
#ifndef ORVANE_TEST_SIM_SHIM_H
#define ORVANE_TEST_SIM_SHIM_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the chip and its serial front end; returns the port to open, or NULL. */
const char* sim_start(void);
void sim_stop(void);
void sim_set_calibration_status(uint8_t calib_stat);
/* Offset registers 0x55..0x6A as the chip holds them. */
void sim_offsets(uint8_t out[22]);
/* Transactions the chip has seen so far. */
size_t sim_transactions(void);
/* A register of page 0 or 1, read or set without a bus transaction. */
uint8_t sim_peek(uint8_t page, uint8_t reg);
void sim_poke(uint8_t page, uint8_t reg, uint8_t value);

#ifdef __cplusplus
}
#endif

#endif
