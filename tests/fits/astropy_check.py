#!/usr/bin/env python3
"""Reads a FITS file written by Astrelle's writer with astropy and checks it.

usage: astropy_check.py FILE WIDTH HEIGHT BZERO

The pixels must be the pattern the test wrote: value(x, y) = (x * 37 + y * 1009) % 65536
(0-based x, y); with BZERO 0 the values are taken as signed 16-bit numbers.
Exit status 0 when everything matches; the first mismatch is printed.
"""
import sys
import warnings

import numpy as np
from astropy.io import fits

EXPECTED_CARDS = {
    "BUNIT": "DU/PIXEL",
    "UT-DATE": "2026-12-15",
    "UT-TIME": "21:04:05",
    "EXPTIME": 1.5,
    "BINNING": 2,
    "WINDOW": "[1:640,1:480]",
    "CCD-GAIN": 120,
    "CCD-TEMP": -5.0,
    "FILTER": "Ha 7nm",
    "OBJECT": "O'Hara's comet",
    "SOFTWARE": "Version 0.1.0 (abc1234)",
    "DATE-OBS": "2026-12-15T21:04:03.345",
    "INSTRUME": "Kolvi 178MM",
    "XBINNING": 2,
    "YBINNING": 2,
    "GAIN": 120,
    "OFFSET": 30,
    "SET-TEMP": -10.0,
    "IMAGETYP": "Dark Frame",
    "XPIXSZ": 4.8,
    "YPIXSZ": 4.8,
    "ROWORDER": "TOP-DOWN",
}
# The standard keywords must come with the types readers expect, not only equal values
# (a 2 read as float, a 4.8 read as text, would pass the comparison above or fail late).
EXPECTED_TYPES = {
    "DATE-OBS": str, "INSTRUME": str, "XBINNING": int, "YBINNING": int, "GAIN": int,
    "OFFSET": int, "SET-TEMP": float, "IMAGETYP": str, "XPIXSZ": float, "YPIXSZ": float,
    "ROWORDER": str, "EXPTIME": float,
}


def fail(message):
    print("MISMATCH: " + message)
    sys.exit(1)


def main():
    path, width, height, bzero = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with fits.open(path, mode="readonly", do_not_scale_image_data=True) as hdul:
            hdul.verify("exception")
            if len(hdul) != 1:
                fail("%d HDUs" % len(hdul))
            header = hdul[0].header
            raw = hdul[0].data.copy()
        for warning in caught:
            print("astropy warning: %s" % warning.message)
    if header["BITPIX"] != 16 or header["NAXIS"] != 2:
        fail("BITPIX/NAXIS")
    if (header["NAXIS1"], header["NAXIS2"]) != (width, height):
        fail("size %r" % ((header["NAXIS1"], header["NAXIS2"]),))
    if header["BSCALE"] != 1.0 or header["BZERO"] != bzero:
        fail("BSCALE %r BZERO %r" % (header["BSCALE"], header["BZERO"]))
    for key, value in EXPECTED_CARDS.items():
        if header.get(key) != value:
            fail("card %s = %r, expected %r" % (key, header.get(key), value))
    for key, kind in EXPECTED_TYPES.items():
        if type(header.get(key)) is not kind:
            fail("card %s has type %s, expected %s" % (key, type(header.get(key)).__name__, kind.__name__))
    # DATE-OBS parses as a time.
    from astropy.time import Time
    if abs((Time(header["DATE-OBS"], format="isot", scale="utc") - Time("2026-12-15T21:04:03.345")).sec) > 1e-6:
        fail("DATE-OBS %r" % header["DATE-OBS"])
    # COMMENT is commentary for FITS readers: the card's text follows the key as it stands,
    # and the filler cards before END are empty COMMENT cards.
    comments = list(header["COMMENT"])
    if not comments or comments[0] != "= 'taken through thin cloud'" or any(comments[1:]):
        fail("COMMENT cards %r" % comments[:3])
    if header.get("CCD-COOL") != 37 or header.get("CCD-OFFS") != 30:
        fail("CCD-COOL/CCD-OFFS")
    if header.comments["BSCALE"] != "real=bzero+bscale*value":
        fail("BSCALE comment %r" % header.comments["BSCALE"])
    if header.comments["CCD-TEMP"] != "CCD temperature [C]":
        fail("CCD-TEMP comment %r" % header.comments["CCD-TEMP"])
    if raw.dtype.kind != "i" or raw.dtype.itemsize != 2:
        fail("stored type %s" % raw.dtype)

    y, x = np.mgrid[0:height, 0:width]
    pattern = (x * 37 + y * 1009) % 65536
    if bzero == 0.0:
        expected = pattern.astype(np.uint16).view(np.int16).astype(np.float64)
    else:
        offset = int(bzero)
        expected = ((pattern - offset + 32768) % 65536 - 32768) + bzero
    physical = raw.astype(np.float64) * header["BSCALE"] + header["BZERO"]
    bad = np.argwhere(physical != expected)
    if bad.size:
        yy, xx = bad[0]
        fail("pixel (%d,%d) = %r, expected %r" % (xx, yy, physical[yy, xx], expected[yy, xx]))

    # The scaled view astropy gives by default agrees as well.
    with fits.open(path) as hdul:
        scaled = hdul[0].data
        # A non-whole offset gives float32 values: compare to their precision.
        if not np.allclose(scaled.astype(np.float64), expected, rtol=0, atol=0.01):
            fail("scaled data differ")
    print("OK %s" % path)


if __name__ == "__main__":
    main()
