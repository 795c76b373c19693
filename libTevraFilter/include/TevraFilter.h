/*
 * libTevraFilter: driver library for Orvik Tevra USB filter wheels.
 *
 * Wheels are named by an id from 0 to TEVRA_MAX_WHEELS - 1. An id stays with its wheel for
 * as long as every enumeration finds the wheel at the same USB path; a newly found wheel
 * takes the lowest free id.
 *
 * Calling order: TevraGetNum(); TevraGetID() for each index below its result; TevraOpen()
 * with the id; then, in any order, TevraGetProperty(), moves, position reads and
 * calibration; TevraClose().
 *
 * Threads: the calls that name an open wheel (TevraGetProperty .. TevraCalibrate below)
 * may come from any thread; TevraClose() waits until those in progress on its wheel have
 * returned. TevraGetNum() must not run at the same time as any other call, nor TevraOpen()
 * and TevraClose() of one id at the same time as each other.
 *
 * Slots are counted from 0. Every call that can fail returns a TevraErrorCode.
 */
#ifndef TEVRA_FILTER_H
#define TEVRA_FILTER_H

#include <stdbool.h>

#if defined(__GNUC__)
#define TEVRA_API __attribute__((visibility("default")))
#else
#define TEVRA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define TEVRA_MAX_WHEELS 128 /* ids 0 .. 127 */
#define TEVRA_PATH_SIZE 256  /* characters per stored USB path, terminator included */
#define TEVRA_PRODUCT_ID 0x1F01
#define TEVRA_NAME_SIZE 64

typedef enum TevraErrorCode {
    TevraOk = 0,
    TevraBadIndex = 1, /* enumeration index outside the wheels found */
    TevraBadId = 2,    /* id out of range or not in use; also a required pointer that is null */
    TevraGone = 4,     /* the wheel was disconnected (or could not be opened) */
    TevraBusy = 5,     /* the wheel is moving or calibrating, or has no slot information */
    TevraFault = 6,    /* the wheel reports its error state, or did not settle on its slot */
    TevraIoError = 7,  /* a USB transfer failed for another reason */
    TevraClosed = 9    /* the id names a wheel that is not open */
} TevraErrorCode;

typedef struct TevraInfo {
    int ID;                     /* the wheel id */
    char Name[TEVRA_NAME_SIZE]; /* "Tevra" */
    int slotNum;                /* number of slots */
} TevraInfo;

/* Enumerates the wheels connected now and returns their number. Closes open wheels that
 * are gone and frees their ids. */
TEVRA_API int TevraGetNum(void);

/* The id of the wheel with enumeration index `index` (0 .. TevraGetNum() - 1). A bad index
 * gives TevraBadIndex and leaves *id alone; a wheel that got no id (every id taken) gives
 * TevraBadIndex and -1. */
TEVRA_API TevraErrorCode TevraGetID(int index, int* id);

/* Fills `info` with the id, the name "Tevra" and the number of slots. ID and Name are set
 * (and slotNum 0) even when the wheel is not open. */
TEVRA_API TevraErrorCode TevraGetProperty(int id, TevraInfo* info);

/* Writes the product ids the library enumerates to pids[0 ..] (when pids is not null) and
 * returns their number (1). */
TEVRA_API int TevraGetProductIDs(int* pids);

/* Opens the wheel; an open wheel stays open and gives TevraOk. TevraGone when the device
 * cannot be opened. */
TEVRA_API TevraErrorCode TevraOpen(int id);

/* Closes the wheel after the calls in progress on it have returned; TevraOk also for a
 * wheel that is not open. */
TEVRA_API TevraErrorCode TevraClose(int id);

/* The current slot, or -1 while the wheel moves or calibrates. A wheel that stopped away
 * from its target gets the move sent again (up to the repeat limit) and reads -1; past the
 * limit the result is TevraFault with the 1-based slot it stopped at. */
TEVRA_API TevraErrorCode TevraGetPosition(int id, int* position);

/* Starts a move to `position` and returns after the command was sent (about 200 ms). The
 * slot is not range-checked. TevraBusy while the wheel moves. */
TEVRA_API TevraErrorCode TevraSetPosition(int id, int position);

/* Selects the alternative move command for later moves. */
TEVRA_API TevraErrorCode TevraSetDirection(int id, bool direction);
TEVRA_API TevraErrorCode TevraGetDirection(int id, bool* direction);

/* Starts a calibration; TevraGetPosition reads -1 until it has ended. */
TEVRA_API TevraErrorCode TevraCalibrate(int id);

/* Sends a raw command report (report id and header included, at most 16 bytes are used)
 * and, when `wantReply` is set and `reply` is not null, reads the 17-byte reply report into
 * `reply`. */
TEVRA_API TevraErrorCode TevraSendCMD(int id, unsigned char* command, int length, bool wantReply,
                                      unsigned char* reply);

/* How many times an unsettled position reading re-sends the move before TevraFault. */
TEVRA_API TevraErrorCode TevraSetRepeatTime(int id, int limit);

/* The library's version text, "1, 2, 0, 3". */
TEVRA_API const char* get_Tevra_SDK_Ver(void);

#ifdef __cplusplus
}
#endif

#endif /* TEVRA_FILTER_H */
