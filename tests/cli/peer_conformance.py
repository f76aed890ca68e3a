#!/usr/bin/python3
"""The extract run against TIFF files from independent writers.

Makes the files (peer_tiffs.py), extracts every page of each with the batch
program into an uncompressed TIFF, and compares each page with libtiff's reading
of the input: libtiff's RGBA image of the input against libtiff's RGBA image of
our output for pages of up to 8 bits; GDAL's samples against ours for deeper,
signed and floating-point pages, on the 16-bit scale we keep them at. A page we
refuse must be one that libtiff and GDAL refuse too, and the refusal must say why.

Usage: peer_conformance.py BATCH_PROGRAM WORK_FOLDER [NAME_FILTER]
Exit status 0 when every page matches; the report lists every file.
"""
import ctypes
import json
import os
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import peer_tiffs  # noqa: E402

# Pages we refuse on purpose although libtiff reads them, with the reason we give.
KNOWN_REFUSALS = {
    "tiffcp-bw-jbig": "unsupported compression: 34661",  # JBIG is no compression of ours
}

# Pages kept at a lower depth than they have, for want of a bitmap form.
KNOWN_DEPTH_LOSS = {
    "magick-cmyk16": "16-bit CMYK is kept at 8 bits",
}

# ---- libtiff through ctypes: the RGBA image of one directory.
_lib = ctypes.CDLL("libtiff.so.6")
_lib.TIFFOpen.restype = ctypes.c_void_p
_lib.TIFFOpen.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
_lib.TIFFClose.argtypes = [ctypes.c_void_p]
_lib.TIFFSetDirectory.argtypes = [ctypes.c_void_p, ctypes.c_uint16]
_lib.TIFFNumberOfDirectories.argtypes = [ctypes.c_void_p]
_lib.TIFFGetField.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_void_p]
_lib.TIFFReadRGBAImageOriented.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_void_p,
                                           ctypes.c_int, ctypes.c_int]
_lib.TIFFSetErrorHandler(None)
_lib.TIFFSetWarningHandler(None)


def libtiff_pages(path):
    t = _lib.TIFFOpen(path.encode(), b"r")
    if not t:
        return 0
    n = _lib.TIFFNumberOfDirectories(t)
    _lib.TIFFClose(t)
    return n


def libtiff_rgba(path, page):
    """H x W x 4 bytes, or None when libtiff cannot make the RGBA image."""
    t = _lib.TIFFOpen(path.encode(), b"r")
    if not t:
        return None
    try:
        if not _lib.TIFFSetDirectory(t, page):
            return None
        w, h = ctypes.c_uint32(), ctypes.c_uint32()
        _lib.TIFFGetField(t, 256, ctypes.byref(w))
        _lib.TIFFGetField(t, 257, ctypes.byref(h))
        buf = (ctypes.c_uint32 * (w.value * h.value))()
        if not _lib.TIFFReadRGBAImageOriented(t, w.value, h.value, buf, 1, 1):
            return None
        return np.frombuffer(buf, dtype="<u4").view(np.uint8).reshape(h.value, w.value, 4).copy()
    finally:
        _lib.TIFFClose(t)


# ---- tags and GDAL samples.
def tags(path, page):
    import tifffile
    with tifffile.TiffFile(path) as tf:
        p = tf.pages[page]
        t = {k: v.value for k, v in ((x.name, x) for x in p.tags.values())}
    bps = t.get("BitsPerSample", 1)
    bps = bps[0] if isinstance(bps, tuple) else bps
    fmt = t.get("SampleFormat", 1)
    fmt = fmt[0] if isinstance(fmt, tuple) else fmt
    return {"bps": int(bps), "spp": int(t.get("SamplesPerPixel", 1)), "format": int(fmt),
            "photometric": int(t.get("PhotometricInterpretation", 2)), "compression": int(t.get("Compression", 1)),
            "smin": t.get("SMinSampleValue"), "smax": t.get("SMaxSampleValue"),
            "extra": t.get("ExtraSamples", ())}


def gdal_samples(path, page):
    """Bands x H x W as stored, or None when GDAL cannot read the page."""
    from osgeo import gdal
    gdal.UseExceptions()
    try:
        ds = gdal.Open(f"GTIFF_DIR:{page + 1}:{path}") if page > 0 else gdal.Open(path)
        # Samples as stored: no YCbCr or CMYK conversion by GDAL.
        return np.stack([ds.GetRasterBand(b + 1).ReadAsArray() for b in range(ds.RasterCount)])
    except Exception:
        return None


def as_words(a, t):
    """Samples on the 16-bit scale the reader keeps deep samples at."""
    bps, fmt = t["bps"], t["format"]
    if fmt == 3:
        lo, hi = 0.0, 1.0
        if t["smax"] is not None:
            smin = t["smin"] if t["smin"] is not None else 0.0
            lo = float(np.min(smin)) if isinstance(smin, tuple) else float(smin)
            hi = float(np.max(t["smax"])) if isinstance(t["smax"], tuple) else float(t["smax"])
            if not hi > lo:
                lo, hi = 0.0, 1.0
        v = (a.astype(np.float64) - lo) / (hi - lo)
        v = np.nan_to_num(v, nan=0.0)
        return np.round(np.clip(v, 0, 1) * 65535)
    u = a.astype(np.int64)
    if fmt == 2:
        u = u + (1 << (bps - 1))
    if bps > 16:
        return (u >> (bps - 16)).astype(np.float64)
    return np.round(u * 65535.0 / ((1 << bps) - 1))


# ---- our extract run.
def extract(batch, path, out):
    os.makedirs(out, exist_ok=True)
    r = subprocess.run([batch, "--no-settings", "--quiet", "--log", "json", "--mode", "tiff", "--compression", "none",
                        "--reencode", "--threads", "1", "--out", out, "--name-format", "[Filename]-[PageNo]", path],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300,
                       env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
    written, failed = {}, {}
    for line in r.stdout.decode(errors="replace").splitlines():
        try:
            e = json.loads(line)
        except ValueError:
            continue
        if e.get("event") != "page":
            continue
        if e.get("status") == "written":
            written[int(e["page"]) - 1] = e["output"]
        else:  # failed, or damaged (written only as far as it reads)
            failed[int(e["page"]) - 1] = e.get("reason") or line
    return r.returncode, written, failed, r.stderr.decode(errors="replace")


def compare_rgba(inp, ours, tolerance):
    if inp.shape != ours.shape:
        return f"size {ours.shape[1]}x{ours.shape[0]}, libtiff {inp.shape[1]}x{inp.shape[0]}"
    d = np.abs(inp.astype(int) - ours.astype(int))
    worst = int(d.max())
    if worst > tolerance:
        y, x, c = np.unravel_index(int(d.argmax()), d.shape)
        return f"RGBA off by {worst} at {x},{y} channel {c} (libtiff {inp[y, x].tolist()}, ours {ours[y, x].tolist()})"
    return None


def compare_deep(path, page, t, out):
    """GDAL's samples of the input on our 16-bit scale against our output's samples."""
    a, o = gdal_samples(path, page), gdal_samples(out, 0)
    if a is None or o is None:
        return "GDAL cannot read " + ("the input" if a is None else "our output")
    to = tags(out, 0)
    colours = 3 if t["photometric"] in (2, 5, 8) and t["spp"] >= 3 else 1
    if t["photometric"] == 5:
        colours = 4
    if t["photometric"] == 8:  # Lab: ours is 8-bit L (0..255 for 0..100), signed a and b
        # GDAL shows Lab as RGB: the stored values through tifffile (uncompressed here).
        import tifffile
        with tifffile.TiffFile(path) as tf:
            a = np.moveaxis(tf.pages[page].asarray(), -1, 0)
        o = np.moveaxis(tifffile.imread(out), -1, 0)
        want = a[:3].astype(np.float64)
        if t["format"] == 3:
            want[0] = want[0] * 2.55
        elif t["bps"] == 16:  # L unsigned over 0..65535 whatever SampleFormat says, a and b signed
            want[0] = a[0].astype(np.uint16) / 257.0
            want[1:] = want[1:].astype(np.int16) / 256.0
        got = o[:3].astype(np.float64)
        got[1:] = o[1:3].astype(np.int8)
        worst = float(np.abs(np.clip(np.round(want), [[[0]], [[-128]], [[-128]]], [[[255]], [[127]], [[127]]]) - got).max())
        return None if worst <= 1 else f"Lab off by {worst}"
    want = as_words(a[:colours], t)
    if t["photometric"] == 0:
        want = 65535 - want
    if to["photometric"] == 0:
        o = (1 << to["bps"]) - 1 - o
    got = o[:colours].astype(np.float64)
    bo = to["bps"]
    if bo == 8:
        want = np.floor(want / 256)  # the high byte, as the 8-bit forms take it
    elif bo < 16:
        want = np.round(want * ((1 << bo) - 1) / 65535)
    if got.shape != want.shape:
        return f"{got.shape[0]} samples written, {want.shape[0]} read"
    worst = float(np.abs(want - got).max())
    kept = min(t["bps"], 16)
    depth = "" if bo >= kept else f" (kept at {bo} bits of {t['bps']})"
    if worst > 1:
        return f"samples off by {worst:.0f}{depth}"
    return f"kept at {bo} bits of {t['bps']}" if depth else None


def compare_palette(path, page, out):
    """Indices through GDAL's colour table against libtiff's RGBA image of our output."""
    from osgeo import gdal
    gdal.UseExceptions()
    ds = gdal.Open(f"GTIFF_DIR:{page + 1}:{path}") if page > 0 else gdal.Open(path)
    band = ds.GetRasterBand(1)
    table = band.GetColorTable()
    idx = band.ReadAsArray()
    lut = np.array([table.GetColorEntry(i)[:3] if i < table.GetCount() else (0, 0, 0) for i in range(int(idx.max()) + 1)])
    ours = libtiff_rgba(out, 0)
    if ours is None:
        return "libtiff cannot read our output"
    worst = int(np.abs(lut[idx] - ours[..., :3].astype(int)).max())
    return None if worst <= 1 else f"palette colours off by {worst}"


def compare_extra(path, page, t, out):
    """Pages with extra samples: the colours (divided back when associated) and the
    alpha as stored, against the samples of our output; unspecified extras are no alpha."""
    a, o = gdal_samples(path, page), gdal_samples(out, 0)
    if a is None or o is None:
        return "GDAL cannot read " + ("the input" if a is None else "our output")
    to = tags(out, 0)
    colours = 1 if t["photometric"] in (0, 1) else 4 if t["photometric"] == 5 else 3
    extra = t["extra"] if isinstance(t["extra"], tuple) else (t["extra"],)
    kind = extra[0] if extra else 0
    c = a[:colours].astype(np.float64)
    if t["photometric"] == 0:
        c = 255 - c
    alpha = a[colours].astype(np.float64) if kind in (1, 2) else None
    if kind == 1:
        safe = np.where((alpha > 0) & (alpha < 255), alpha, 255)
        c = np.where((alpha > 0) & (alpha < 255), np.minimum(255, np.round(c * 255 / safe)), c)
    ocolours = 1 if to["photometric"] in (0, 1) else 4 if to["photometric"] == 5 else 3
    got = o[:ocolours].astype(np.float64)
    if to["photometric"] == 0:
        got = 255 - got
    want = np.repeat(c, ocolours, axis=0) if colours == 1 and ocolours == 3 else c
    if want.shape != got.shape:
        return f"{ocolours} colour samples written for {colours}"
    worst = float(np.abs(want - got).max())
    if worst > 1:
        return f"colours off by {worst:.0f}"
    ohas = to["spp"] > ocolours
    if alpha is None:
        return "an extra sample of no stated meaning written as alpha" if ohas else None
    if not ohas:
        return "alpha lost"
    worst = float(np.abs(alpha - o[ocolours]).max())
    return None if worst == 0 else f"alpha off by {worst:.0f}"


def check_file(batch, path, work):
    name = os.path.splitext(os.path.basename(path))[0]
    pages = libtiff_pages(path)
    out = os.path.join(work, "out", name)
    code, written, failed, err = extract(batch, path, out)
    problems = []
    for page in range(max(pages, 1)):
        t = tags(path, page)
        lossy = t["compression"] in (7, 34712, 50001, 6) or (t["compression"] == 34887)
        deep = t["format"] in (2, 3) or t["bps"] > 8
        ref = libtiff_rgba(path, page)
        readable = ref is not None or gdal_samples(path, page) is not None
        label = f"{name} page {page + 1}"
        if page not in written:
            reason = failed.get(page, err.strip().splitlines()[-1] if err.strip() else "no reason given")
            if name in KNOWN_REFUSALS and KNOWN_REFUSALS[name] in str(reason):
                continue
            if readable:
                problems.append(f"{label}: refused where libtiff reads it: {reason}")
            elif not reason:
                problems.append(f"{label}: refused without a reason")
            continue
        if not readable:
            continue  # nothing to compare with; libtiff cannot read it
        if t["photometric"] == 3 and t["bps"] > 8:
            why = compare_palette(path, page, written[page])
        elif deep:
            why = compare_deep(path, page, t, written[page])
        elif t["spp"] > (1 if t["photometric"] in (0, 1, 3) else 4 if t["photometric"] == 5 else 3) and t["bps"] == 8:
            why = compare_extra(path, page, t, written[page])
        elif ref is None and t["photometric"] in (0, 1, 2):
            why = compare_deep(path, page, t, written[page])  # depths libtiff's RGBA image leaves out
        else:
            why = "rgba"
        if why != "rgba":
            if why and not (name in KNOWN_DEPTH_LOSS and "kept at" in why):
                problems.append(f"{label}: {why}")
            continue
        ours = libtiff_rgba(written[page], 0)
        if ours is None:
            problems.append(f"{label}: libtiff cannot read our output")
            continue
        tolerance = 8 if lossy and t["compression"] != 34887 else 0
        why = compare_rgba(ref, ours, tolerance)
        if why:
            problems.append(f"{label}: {why}")
    if code not in (0, 1):
        problems.append(f"{name}: exit status {code}: {err.strip()[-300:]}")
    return name, pages, problems


def main():
    batch, work = sys.argv[1], sys.argv[2]
    only = sys.argv[3] if len(sys.argv) > 3 else ""
    shutil.rmtree(work, ignore_errors=True)
    infolder = os.path.join(work, "in")
    os.makedirs(infolder)
    m = peer_tiffs.Maker(infolder)
    peer_tiffs.sources(m)
    for fn in (peer_tiffs.gdal_files, peer_tiffs.tifffile_files, peer_tiffs.pillow_files, peer_tiffs.vips_files,
               peer_tiffs.netpbm_files, peer_tiffs.magick_files, peer_tiffs.libtiff_files):
        try:
            fn(m)
        except Exception as e:
            m.skipped.append(f"{fn.__name__}: {e!r}"[:200])
    files = [p for p in m.made if only in os.path.basename(p)]
    with ThreadPoolExecutor(max_workers=max(1, min(4, os.cpu_count() or 1))) as pool:
        results = list(pool.map(lambda p: check_file(batch, p, work), files))
    bad = [r for r in results if r[2]]
    pages = sum(max(r[1], 1) for r in results)
    for name, _, problems in bad:
        for p in problems:
            print("MISMATCH", p)
    for s in m.skipped:
        print("not made:", s)
    print(f"{len(files)} files, {pages} pages from independent writers; {len(bad)} files differ")
    if len(files) < 100 and not only:
        print("too few files were made: are the writers installed (scripts/deps.sh test)?")
        return 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
