/*
 * Control interface of the simulated filter wheels (libhidapi-tevrasim), for tests.
 * Wheels are named by their index in the configuration (0 = first). Functions that take a
 * wheel return -1 for an index that names no wheel.
 */
#ifndef TEVRA_SIM_H
#define TEVRA_SIM_H

#include <stdbool.h>

#if defined(__GNUC__)
#define TEVRASIM_API __attribute__((visibility("default")))
#else
#define TEVRASIM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define TEVRASIM_COMMAND_SIZE 16

/* Replaces every wheel with those of `settings` (the TEVRA_SIM text form). Handles open on
 * the old wheels are dead from then on. Returns the number of wheels, or -1 (and nothing
 * changes) when the settings are wrong; the mistake is printed on standard error. */
TEVRASIM_API int tevrasim_configure(const char* settings);

/* Number of configured wheels (plugged in or not). */
TEVRASIM_API int tevrasim_wheel_count(void);

/* Unplugs (false) or plugs in (true) a wheel. An unplugged wheel is not enumerated and its
 * open handles fail with -1 (ENODEV) for good; after plugging in it must be opened again. */
TEVRASIM_API int tevrasim_plug(int wheel, bool plugged);

/* The next `sends` command transfers and `gets` reply transfers fail with -1 and errno
 * `error` (-1 counts: all of them; 0: none). */
TEVRASIM_API int tevrasim_refuse(int wheel, int sends, int gets, int error);

/* The next `moves` moves stop one slot past their target (-1: every move). */
TEVRASIM_API int tevrasim_miss(int wheel, int moves);

/* Puts the wheel into its error state now. */
TEVRASIM_API int tevrasim_error(int wheel);

/* Status replies carry the first `length` bytes of `report` (byte 0 is set to 1) instead of
 * the wheel's own status; a null report returns to the wheel's own. */
TEVRASIM_API int tevrasim_set_status(int wheel, const unsigned char* report, int length);

/* Copies up to `max` of the command reports the wheel received (oldest first, 16 bytes
 * each) to `reports` and returns how many it received in all. */
TEVRASIM_API int tevrasim_commands(int wheel, unsigned char* reports, int max);
TEVRASIM_API int tevrasim_clear_commands(int wheel);

/* Holds (true) or releases (false) the wheel's transfers: held transfers wait inside
 * hid_send_feature_report / hid_get_feature_report until released or unplugged. */
TEVRASIM_API int tevrasim_hold(int wheel, bool held);
/* Transfers waiting now on a held wheel. */
TEVRASIM_API int tevrasim_waiting(int wheel);

/* Handles open now on the wheel. */
TEVRASIM_API int tevrasim_open_handles(int wheel);

/* The 0-based slot where the wheel stands, or -1 while it moves or calibrates. */
TEVRASIM_API int tevrasim_position(int wheel);

#ifdef __cplusplus
}
#endif

#endif /* TEVRA_SIM_H */
