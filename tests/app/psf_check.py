#!/usr/bin/env python3
"""Measures the stars of FITS frames independently: a 2-D Gaussian plus a constant fitted
with astropy.modeling to the brightest isolated unsaturated stars of each frame.

usage: psf_check.py TOP FILE FWHM [FILE FWHM ...]

Prints the median FWHM of each file beside the one given, and exits with status 1 when
one differs from the given one by more than 10 %.
"""
import sys
import warnings

import numpy as np
from astropy.io import fits
from astropy.modeling import fitting, models

HALF = 10          # cut-out half size, pixels
STARS = 8          # stars fitted per frame
MIN_SIGMAS = 30.0  # peak above the background, in noise sigmas
TOLERANCE = 0.10


def brightest_stars(image, top):
    background = np.median(image)
    noise = 1.4826 * np.median(np.abs(image - background))
    h, w = image.shape
    core = image[1:-1, 1:-1]
    peak = np.ones_like(core, dtype=bool)
    for dy in (-1, 0, 1):
        for dx in (-1, 0, 1):
            if dx or dy:
                peak &= core > image[1 + dy:h - 1 + dy, 1 + dx:w - 1 + dx]
    ys, xs = np.nonzero(peak & (core > background + MIN_SIGMAS * noise) & (core < 0.8 * top))
    order = np.argsort(-core[ys, xs])
    chosen = []
    for y, x in zip(ys[order] + 1, xs[order] + 1):
        if not (HALF <= x < w - HALF and HALF <= y < h - HALF):
            continue
        if any(abs(x - cx) < 2 * HALF and abs(y - cy) < 2 * HALF for cx, cy in chosen):
            continue
        window = image[y - HALF:y + HALF + 1, x - HALF:x + HALF + 1]
        if window.max() >= 0.8 * top or window.max() > image[y, x]:
            continue  # a brighter or saturated neighbour
        chosen.append((x, y))
        if len(chosen) == STARS:
            break
    return chosen, background


def fwhm_of(image, x, y, background):
    cut = image[y - HALF:y + HALF + 1, x - HALF:x + HALF + 1] - background
    yy, xx = np.mgrid[0:cut.shape[0], 0:cut.shape[1]]
    model = models.Gaussian2D(amplitude=cut.max(), x_mean=HALF, y_mean=HALF,
                              x_stddev=1.5, y_stddev=1.5) + models.Const2D(0.0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fitted = fitting.LevMarLSQFitter()(model, xx, yy, cut)
    g = fitted[0]
    return 2.0 * np.sqrt(2.0 * np.log(2.0)) * np.sqrt(abs(g.x_stddev.value * g.y_stddev.value))


def main():
    top = float(sys.argv[1])
    pairs = sys.argv[2:]
    failed = False
    for path, ours in zip(pairs[0::2], pairs[1::2]):
        image = fits.getdata(path).astype(np.float64)
        stars, background = brightest_stars(image, top)
        if len(stars) < 5:
            print(f"{path}: only {len(stars)} stars to fit")
            failed = True
            continue
        widths = [fwhm_of(image, x, y, background) for x, y in stars]
        # Narrower than a pixel: a hot pixel, not a star.
        widths = [w for w in widths if w > 1.0]
        if len(widths) < 5:
            print(f"{path}: only {len(widths)} stars fitted")
            failed = True
            continue
        theirs = float(np.median(widths))
        ours = float(ours)
        off = abs(ours - theirs) / theirs
        print(f"{path}: fitted {theirs:.3f} ours {ours:.3f} ({100 * off:.1f} %)")
        failed |= off > TOLERANCE
    sys.exit(1 if failed else 0)


main()
