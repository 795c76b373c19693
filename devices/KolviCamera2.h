/* The Kolvi camera SDK (libKolviCamera2) as this program calls it.
 *
 * A camera is addressed by its camera id (KolviCameraInfo.cameraId). Every function returns
 * 0 (KOLVI_SUCCESS) on success and a non-zero KolviErrorCode on failure. Widths, heights and
 * start positions are in binned pixels. Buffers hold rows of pixels without gaps: 8-bit
 * images one byte a pixel, 16-bit images one host-order sample a pixel (a converter of fewer
 * bits delivers its samples in the top bits), 24-bit images three bytes a pixel in
 * blue-green-red order.
 */
#ifndef KOLVI_CAMERA2_H
#define KOLVI_CAMERA2_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define KOLVI_API __attribute__((visibility("default")))
#else
#define KOLVI_API
#endif

/* The camera description: 248 bytes. */
typedef struct KolviCameraInfo {
    char name[64];             /* offset 0: NUL-terminated model name */
    int32_t cameraId;          /* offset 64 */
    int32_t reserved0;         /* offset 68 */
    int64_t maxHeight;         /* offset 72: sensor height in unbinned pixels */
    int64_t maxWidth;          /* offset 80: sensor width in unbinned pixels */
    int32_t isColorCam;        /* offset 88: non-zero for a colour (Bayer) sensor */
    int32_t bayerPattern;      /* offset 92: 0 RGGB, 1 BGGR, 2 GRBG, 3 GBRG */
    int32_t supportedBins[16]; /* offset 96: binning factors, ended by 0 */
    int32_t supportedTypes[8]; /* offset 160: KolviImageType values, ended by -1 */
    double pixelSize;          /* offset 192: micrometres */
    int32_t hasShutter;        /* offset 200 */
    int32_t hasGuidePort;      /* offset 204 */
    int32_t isCoolerCam;       /* offset 208: non-zero when the sensor has a cooler */
    int32_t isUsb3Host;        /* offset 212 */
    int32_t isUsb3Camera;      /* offset 216 */
    float electronsPerAdu;     /* offset 220: at the lowest gain */
    int32_t bitDepth;          /* offset 224: converter bits, e.g. 12 or 16 */
    int32_t isTriggerCam;      /* offset 228 */
    char reserved1[16];        /* offset 232 */
} KolviCameraInfo;

/* Control numbers. */
typedef enum KolviControl {
    KOLVI_GAIN = 0,          /* 0..600, tenths of a decibel */
    KOLVI_EXPOSURE = 1,      /* microseconds */
    KOLVI_WB_RED = 3,        /* 1..99 */
    KOLVI_WB_BLUE = 4,       /* 1..99 */
    KOLVI_OFFSET = 5,        /* 0..100 */
    KOLVI_BANDWIDTH = 6,     /* USB share in percent; set to 100 after init */
    KOLVI_TEMPERATURE = 8,   /* read only: tenths of a degree Celsius */
    KOLVI_FLIP = 9,          /* bit 0 mirrors X, bit 1 mirrors Y */
    KOLVI_HARDWARE_BIN = 13, /* 1 = bin on the sensor; set whenever binning is set */
    KOLVI_COOLER_POWER = 15, /* read only: percent */
    KOLVI_TARGET_TEMP = 16,  /* whole degrees Celsius */
    KOLVI_COOLER_ON = 17     /* 1 on, 0 off */
} KolviControl;

/* Image types of KolviSetROIFormat. */
typedef enum KolviImageType {
    KOLVI_IMG_RAW8 = 0,  /* 8-bit monochrome */
    KOLVI_IMG_RGB24 = 1, /* 24-bit colour, 3 bytes a pixel (blue, green, red) */
    KOLVI_IMG_RAW16 = 2, /* 16-bit monochrome */
    KOLVI_IMG_Y8 = 3     /* 8-bit on a colour camera */
} KolviImageType;

/* KolviGetExpStatus. */
typedef enum KolviExposureStatus {
    KOLVI_EXP_IDLE = 0,
    KOLVI_EXP_WORKING = 1,
    KOLVI_EXP_SUCCESS = 2,
    KOLVI_EXP_FAILED = 3
} KolviExposureStatus;

typedef enum KolviErrorCode {
    KOLVI_SUCCESS = 0,
    KOLVI_ERROR_INVALID_INDEX = 1,
    KOLVI_ERROR_INVALID_ID = 2,
    KOLVI_ERROR_INVALID_CONTROL = 3,
    KOLVI_ERROR_CAMERA_CLOSED = 4,
    KOLVI_ERROR_CAMERA_REMOVED = 5,
    KOLVI_ERROR_OUT_OF_BOUNDARY = 6,
    KOLVI_ERROR_INVALID_SIZE = 7,
    KOLVI_ERROR_INVALID_IMGTYPE = 8,
    KOLVI_ERROR_TIMEOUT = 9,
    KOLVI_ERROR_INVALID_SEQUENCE = 10,
    KOLVI_ERROR_BUFFER_TOO_SMALL = 11,
    KOLVI_ERROR_VIDEO_MODE_ACTIVE = 12,
    KOLVI_ERROR_EXPOSURE_IN_PROGRESS = 13,
    KOLVI_ERROR_GENERAL = 14
} KolviErrorCode;

KOLVI_API const char* KolviGetSDKVersion(void);
KOLVI_API int KolviGetNumOfConnectedCameras(void);
KOLVI_API int KolviGetCameraProperty(KolviCameraInfo* info, int index);
KOLVI_API int KolviOpenCamera(int cameraId);
KOLVI_API int KolviInitCamera(int cameraId);
KOLVI_API int KolviCloseCamera(int cameraId);
KOLVI_API int KolviSetControlValue(int cameraId, int control, int64_t value, int isAuto);
KOLVI_API int KolviGetControlValue(int cameraId, int control, int64_t* value, int32_t* isAuto);
KOLVI_API int KolviSetROIFormat(int cameraId, int width, int height, int binning, int imageType);
KOLVI_API int KolviSetStartPos(int cameraId, int x, int y);
KOLVI_API int KolviGetStartPos(int cameraId, int* x, int* y);
KOLVI_API int KolviStartExposure(int cameraId, int isDark);
KOLVI_API int KolviGetExpStatus(int cameraId, int* status);
KOLVI_API int KolviStopExposure(int cameraId);
KOLVI_API int KolviGetDataAfterExp(int cameraId, unsigned char* buffer, long size);
KOLVI_API int KolviStartVideoCapture(int cameraId);
KOLVI_API int KolviGetVideoData(int cameraId, unsigned char* buffer, long size, int waitMs);
KOLVI_API int KolviGetDroppedFrames(int cameraId, int* count);
KOLVI_API int KolviStopVideoCapture(int cameraId);

#ifdef __cplusplus
}
#endif

#endif /* KOLVI_CAMERA2_H */
