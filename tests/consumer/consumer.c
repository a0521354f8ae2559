/* A C program built against the installed library with pkg-config. */
#include <orvane/bno055_c.h>

#include <stdio.h>

/* Turns three checks of the installed C library into the exit status: a handle, its diagnostics
   and a conversion. */
int main(void) {
    bno055_t* imu = bno055_create_i2c(0x28, NULL);
    bno055_diagnostics_t diag;
    const bno055_quaternion_t identity = {1.0f, 0.0f, 0.0f, 0.0f};
    const bno055_vector3_t e = bno055_to_euler_degrees(&identity);
    /* diag is uninitialised until bno055_get_diagnostics succeeds, so read_failures is tested
       after it. */
    const int ok = imu != NULL && bno055_get_diagnostics(imu, &diag) && diag.read_failures == 0 &&
                   e.x == 0.0f && e.y == 0.0f && e.z == 0.0f;
    bno055_destroy(imu);
    puts(ok ? "C consumer: ok" : "C consumer: FAILED");
    return ok ? 0 : 1;
}
