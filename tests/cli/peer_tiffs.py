#!/usr/bin/python3
"""TIFF files from independent writers, made at test time.

Writes into a folder one small file per variant that GDAL, tifffile, Pillow,
libvips, netpbm, ImageMagick and libtiff's own tools can write: every
compression, predictor, planar layout, tiling, byte order, depth and sample
format they offer, sizes that are not multiples of 8 or 16, and multi-page
files. A variant a tool on this machine cannot write is left out and listed.

Usage: peer_tiffs.py FOLDER   (prints one line per file made, then the skipped)
"""
import os
import subprocess
import sys

import numpy as np

W, H = 37, 23  # neither a multiple of 8 nor of 16


def ramp(channels, dtype=np.uint8, seed=0):
    """Smooth colour patterns (JPEG and WebP keep them close) with every value
    class the depth has."""
    y, x = np.mgrid[0:H, 0:W].astype(np.float64)
    planes = []
    for c in range(channels):
        t = (np.sin((x + 3 * c + seed) / 6.0) * np.cos((y - 2 * c) / 5.0) + 1) / 2
        planes.append(t)
    a = np.stack(planes, axis=-1)
    if np.issubdtype(dtype, np.floating):
        return (a * 0.9 + 0.05).astype(dtype)
    info = np.iinfo(dtype)
    return (info.min + a * (float(info.max) - info.min)).round().astype(dtype)


def bilevel():
    y, x = np.mgrid[0:H, 0:W]
    return (((x // 3 + y // 2) % 3) == 0) | (x == y)


class Maker:
    def __init__(self, folder):
        self.folder = folder
        self.made, self.skipped = [], []
        self.src = os.path.join(folder, "src")
        os.makedirs(self.src, exist_ok=True)

    def path(self, name):
        return os.path.join(self.folder, name + ".tif")

    def done(self, name, ok, why=""):
        p = self.path(name)
        if ok and os.path.exists(p) and os.path.getsize(p) > 0:
            self.made.append(p)
        else:
            if os.path.exists(p):
                os.remove(p)
            self.skipped.append(f"{name}: {why}".strip())

    def run(self, name, args):
        r = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
        self.done(name, r.returncode == 0, r.stderr.decode(errors="replace").strip().splitlines()[-1:] and
                  r.stderr.decode(errors="replace").strip().splitlines()[-1] or "")

    def call(self, name, fn):
        try:
            fn(self.path(name))
            self.done(name, True)
        except Exception as e:  # a writer that lacks the variant
            self.done(name, False, repr(e)[:160])


def sources(m):
    """Inputs the command-line writers start from."""
    from PIL import Image
    rgb = ramp(3)
    Image.fromarray(rgb, "RGB").save(os.path.join(m.src, "rgb.png"))
    Image.fromarray(ramp(4), "RGBA").save(os.path.join(m.src, "rgba.png"))
    Image.fromarray(ramp(1)[..., 0], "L").save(os.path.join(m.src, "gray.png"))
    Image.fromarray(bilevel().astype(np.uint8) * 255, "L").convert("1").save(os.path.join(m.src, "bw.png"))
    Image.fromarray(bilevel().astype(np.uint8) * 255, "L").convert("1").save(os.path.join(m.src, "bw.pbm"))
    Image.fromarray(rgb, "RGB").save(os.path.join(m.src, "rgb.ppm"))
    Image.fromarray(ramp(1)[..., 0], "L").save(os.path.join(m.src, "gray.pgm"))
    with open(os.path.join(m.src, "gray16.pgm"), "wb") as f:  # 16-bit PGM, big-endian words
        f.write(f"P5 {W} {H} 65535\n".encode() + ramp(1, np.uint16)[..., 0].astype(">u2").tobytes())
    with open(os.path.join(m.src, "rgb16.ppm"), "wb") as f:
        f.write(f"P6 {W} {H} 65535\n".encode() + ramp(3, np.uint16).astype(">u2").tobytes())
    tifffile_base(os.path.join(m.src, "base_rgb.tif"), ramp(3))
    tifffile_base(os.path.join(m.src, "base_gray.tif"), ramp(1)[..., 0])
    tifffile_base(os.path.join(m.src, "base_rgb16.tif"), ramp(3, np.uint16))
    Image.fromarray(bilevel().astype(np.uint8) * 255, "L").convert("1").save(os.path.join(m.src, "base_bw.tif"))
    tifffile_base(os.path.join(m.src, "base_float.tif"), ramp(1, np.float32)[..., 0])


def tifffile_base(path, a):
    import tifffile
    tifffile.imwrite(path, a, photometric="rgb" if a.ndim == 3 else "minisblack")


def gdal_files(m):
    from osgeo import gdal
    gdal.UseExceptions()
    gdal.SetConfigOption("CPL_LOG", "/dev/null")
    mem = gdal.GetDriverByName("MEM")
    gtiff = gdal.GetDriverByName("GTiff")

    def dataset(a, gtype, colors=None, palette=None):
        bands = a.shape[2] if a.ndim == 3 else 1
        ds = mem.Create("", W, H, bands, gtype)
        for b in range(bands):
            ds.GetRasterBand(b + 1).WriteArray(a[..., b] if a.ndim == 3 else a)
        if colors:
            for b, c in enumerate(colors):
                ds.GetRasterBand(b + 1).SetColorInterpretation(c)
        if palette is not None:
            ct = gdal.ColorTable()
            for i, rgb in enumerate(palette):
                ct.SetColorEntry(i, tuple(rgb) + (255,))
            ds.GetRasterBand(1).SetRasterColorTable(ct)
        return ds

    def make(name, ds, opts):
        m.call("gdal-" + name, lambda p: gtiff.CreateCopy(p, ds, options=opts) and None)

    rgb = dataset(ramp(3), gdal.GDT_Byte)
    for comp in ["NONE", "LZW", "DEFLATE", "PACKBITS", "JPEG", "LZMA", "ZSTD", "WEBP", "LERC", "LERC_DEFLATE",
                 "LERC_ZSTD"]:
        for il in ["PIXEL", "BAND"]:
            if comp == "WEBP" and il == "BAND":
                continue
            make(f"rgb8-{comp.lower()}-{il.lower()}", rgb, [f"COMPRESS={comp}", f"INTERLEAVE={il}"])
        make(f"rgb8-{comp.lower()}-tiled", rgb, [f"COMPRESS={comp}", "TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16"])
    for comp in ["LZW", "DEFLATE", "ZSTD", "LZMA"]:
        make(f"rgb8-{comp.lower()}-predictor", rgb, [f"COMPRESS={comp}", "PREDICTOR=2"])
        make(f"rgb8-{comp.lower()}-predictor-band-be", rgb,
             [f"COMPRESS={comp}", "PREDICTOR=2", "INTERLEAVE=BAND", "ENDIANNESS=BIG"])
    make("rgb8-jpeg-ycbcr", rgb, ["COMPRESS=JPEG", "PHOTOMETRIC=YCBCR"])
    make("rgb8-jpeg-ycbcr-tiled", rgb, ["COMPRESS=JPEG", "PHOTOMETRIC=YCBCR", "TILED=YES", "BLOCKXSIZE=16",
                                        "BLOCKYSIZE=16"])
    make("rgb8-bigtiff-be-strips", rgb, ["BIGTIFF=YES", "ENDIANNESS=BIG", "BLOCKYSIZE=5", "COMPRESS=DEFLATE"])
    make("rgb8-ycbcr-none", rgb, ["PHOTOMETRIC=YCBCR"])
    cmyk = dataset(ramp(4), gdal.GDT_Byte)
    for comp, il in [("NONE", "PIXEL"), ("LZW", "BAND"), ("JPEG", "PIXEL"), ("JPEG", "BAND"), ("DEFLATE", "BAND")]:
        make(f"cmyk8-{comp.lower()}-{il.lower()}", cmyk, ["PHOTOMETRIC=CMYK", f"COMPRESS={comp}", f"INTERLEAVE={il}"])
    make("cmyk8-jpeg-band-tiled", cmyk, ["PHOTOMETRIC=CMYK", "COMPRESS=JPEG", "INTERLEAVE=BAND", "TILED=YES",
                                         "BLOCKXSIZE=16", "BLOCKYSIZE=16"])
    make("rgba8-unassociated", dataset(ramp(4), gdal.GDT_Byte), ["ALPHA=YES", "COMPRESS=LZW"])
    premultiplied = ramp(4)
    premultiplied[..., :3] = (premultiplied[..., :3].astype(np.uint32) * premultiplied[..., 3:] // 255).astype(np.uint8)
    make("rgba8-associated", dataset(premultiplied, gdal.GDT_Byte), ["ALPHA=PREMULTIPLIED"])
    make("rgb5band-unspecified", dataset(ramp(5), gdal.GDT_Byte), ["PHOTOMETRIC=RGB", "COMPRESS=DEFLATE"])
    gray = dataset(ramp(1)[..., 0], gdal.GDT_Byte)
    for comp in ["NONE", "LZW", "DEFLATE", "PACKBITS", "JPEG", "LZMA", "ZSTD", "LERC"]:
        make(f"gray8-{comp.lower()}", gray, [f"COMPRESS={comp}"])
    make("gray8-miniswhite", gray, ["PHOTOMETRIC=MINISWHITE", "COMPRESS=LZW"])
    make("gray8-jpeg-tiled", gray, ["COMPRESS=JPEG", "TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16"])
    make("gray2band-unspecified", dataset(ramp(2), gdal.GDT_Byte), ["COMPRESS=LZW"])
    make("gray2band-alpha", dataset(ramp(2), gdal.GDT_Byte), ["ALPHA=YES"])
    pal = [(i * 7 % 256, 255 - i, i * 3 % 256) for i in range(256)]
    make("palette8", dataset(ramp(1)[..., 0], gdal.GDT_Byte, palette=pal), ["COMPRESS=PACKBITS"])
    make("palette16", dataset(ramp(1, np.uint16)[..., 0] // 4096, gdal.GDT_UInt16,
                              palette=[(i * 16, 255 - i * 16, 128) for i in range(16)]), [])
    bw = dataset(bilevel().astype(np.uint8), gdal.GDT_Byte)
    for comp in ["NONE", "CCITTRLE", "CCITTFAX3", "CCITTFAX4", "PACKBITS", "LZW"]:
        make(f"bilevel-{comp.lower()}", bw, ["NBITS=1", f"COMPRESS={comp}"])
    for bits in [2, 4, 6]:
        make(f"gray{bits}bit", dataset(ramp(1)[..., 0] >> (8 - bits), gdal.GDT_Byte), [f"NBITS={bits}"])
    for bits in [10, 12]:
        make(f"gray{bits}bit-lzw", dataset(ramp(1, np.uint16)[..., 0] >> (16 - bits), gdal.GDT_UInt16),
             [f"NBITS={bits}", "COMPRESS=LZW"])
    make("rgb12bit-band", dataset(ramp(3, np.uint16) >> 4, gdal.GDT_UInt16), ["NBITS=12", "INTERLEAVE=BAND"])
    for label, dtype, gtype in [("uint16", np.uint16, gdal.GDT_UInt16), ("int16", np.int16, gdal.GDT_Int16),
                                ("uint32", np.uint32, gdal.GDT_UInt32), ("int32", np.int32, gdal.GDT_Int32),
                                ("float32", np.float32, gdal.GDT_Float32), ("float64", np.float64, gdal.GDT_Float64)]:
        is_float = np.issubdtype(dtype, np.floating)
        g = dataset(ramp(1, dtype)[..., 0], gtype)
        c = dataset(ramp(3, dtype), gtype)
        make(f"gray-{label}", g, [])
        make(f"gray-{label}-deflate-predictor", g, ["COMPRESS=DEFLATE", f"PREDICTOR={3 if is_float else 2}"])
        make(f"rgb-{label}-lzw-band-tiled-be", c, ["COMPRESS=LZW", "INTERLEAVE=BAND", "TILED=YES", "BLOCKXSIZE=16",
                                                    "BLOCKYSIZE=16", "ENDIANNESS=BIG"])
        make(f"gray-{label}-zstd", g, ["COMPRESS=ZSTD"])
        make(f"gray-{label}-lerc", g, ["COMPRESS=LERC"])
        make(f"gray-{label}-lerc-be", g, ["COMPRESS=LERC", "ENDIANNESS=BIG"])
    make("rgb-float32-lzma-predictor-pixel", dataset(ramp(3, np.float32), gdal.GDT_Float32),
         ["COMPRESS=LZMA", "PREDICTOR=3"])


def tifffile_files(m):
    import tifffile

    def make(name, a, **kw):
        m.call("tifffile-" + name, lambda p: tifffile.imwrite(p, a, **kw))

    for comp in [None, "zlib", "lzma", "packbits", "lzw"]:
        label = comp or "none"
        make(f"rgb8-{label}", ramp(3), photometric="rgb", compression=comp)
        make(f"gray16-{label}-be", ramp(1, np.uint16)[..., 0], photometric="minisblack", compression=comp,
             byteorder=">")
    make("rgb8-separate-tiled", np.moveaxis(ramp(3), -1, 0), photometric="rgb", planarconfig="separate",
         tile=(16, 16))
    make("rgb16-zlib-predictor", ramp(3, np.uint16), photometric="rgb", compression="zlib", predictor=True)
    make("gray-float32", ramp(1, np.float32)[..., 0], photometric="minisblack")
    make("gray-float16-zlib", ramp(1, np.float16)[..., 0], photometric="minisblack", compression="zlib")
    make("gray-float64-be", ramp(1, np.float64)[..., 0], photometric="minisblack", byteorder=">")
    make("gray-int8", ramp(1, np.int8)[..., 0], photometric="minisblack")
    make("rgba8-extrasample", ramp(4), photometric="rgb", extrasamples=["unassalpha"])
    make("bigtiff-gray8", ramp(1)[..., 0], photometric="minisblack", bigtiff=True)

    def pages(p):
        with tifffile.TiffWriter(p) as t:
            t.write(ramp(3), photometric="rgb")
            t.write(ramp(1, np.uint16)[..., 0], photometric="minisblack", compression="zlib")
            t.write(ramp(3, seed=5)[:17, :29], photometric="rgb", compression="lzma")
    m.call("tifffile-multipage", pages)


def pillow_files(m):
    from PIL import Image

    def make(name, img, **kw):
        m.call("pillow-" + name, lambda p: img.save(p, format="TIFF", **kw))

    rgb = Image.fromarray(ramp(3), "RGB")
    gray = Image.fromarray(ramp(1)[..., 0], "L")
    bw = Image.fromarray(bilevel().astype(np.uint8) * 255, "L").convert("1")
    for comp in ["raw", "tiff_lzw", "tiff_adobe_deflate", "packbits", "jpeg"]:
        make(f"rgb-{comp}", rgb, compression=comp)
        make(f"gray-{comp}", gray, compression=comp)
    for comp in ["raw", "group3", "group4", "tiff_lzw", "packbits"]:
        make(f"bw-{comp}", bw, compression=comp)
    make("rgba-lzw", Image.fromarray(ramp(4), "RGBA"), compression="tiff_lzw")
    make("la-raw", Image.fromarray(ramp(4), "RGBA").convert("LA"), compression="raw")
    make("cmyk-raw", rgb.convert("CMYK"))
    make("cmyk-jpeg", rgb.convert("CMYK"), compression="jpeg")
    make("palette-lzw", rgb.quantize(60), compression="tiff_lzw")
    make("lab-lzw", rgb.convert("LAB"), compression="tiff_lzw")
    make("i16", Image.fromarray(ramp(1, np.uint16)[..., 0]).convert("I;16"))
    make("float32", Image.fromarray(ramp(1, np.float32)[..., 0], "F"))
    make("int32", Image.fromarray(ramp(1, np.int32)[..., 0], "I"))
    make("multipage", rgb, save_all=True, append_images=[gray, bw, rgb.resize((19, 11))], compression="tiff_lzw")


def vips_files(m):
    src = os.path.join(m.src, "rgb.png")
    for comp in ["none", "lzw", "deflate", "jpeg", "zstd", "webp", "packbits"]:
        m.run(f"vips-rgb8-{comp}", ["vips", "tiffsave", src, m.path(f"vips-rgb8-{comp}"), "--compression", comp])
    m.run("vips-rgb8-lzw-predictor-tiled", ["vips", "tiffsave", src, m.path("vips-rgb8-lzw-predictor-tiled"),
                                             "--compression", "lzw", "--predictor", "horizontal", "--tile",
                                             "--tile-width", "16", "--tile-height", "16"])
    m.run("vips-rgba8-deflate", ["vips", "tiffsave", os.path.join(m.src, "rgba.png"), m.path("vips-rgba8-deflate"),
                                  "--compression", "deflate"])
    gray = os.path.join(m.src, "gray.png")
    for bits in [1, 2, 4]:
        m.run(f"vips-gray-{bits}bit", ["vips", "tiffsave", gray, m.path(f"vips-gray-{bits}bit"), "--bitdepth",
                                        str(bits)])
    m.run("vips-bw-ccittfax4", ["vips", "tiffsave", os.path.join(m.src, "bw.png"), m.path("vips-bw-ccittfax4"),
                                 "--compression", "ccittfax4", "--bitdepth", "1"])
    m.run("vips-rgb8-be-jpeg-tiled", ["vips", "tiffsave", src, m.path("vips-rgb8-be-jpeg-tiled"), "--compression",
                                       "jpeg", "--tile", "--tile-width", "16", "--tile-height", "16"])
    lab = os.path.join(m.folder, "src", "lab.v")
    subprocess.run(["vips", "colourspace", src, lab, "lab"], check=False)
    m.run("vips-lab-float", ["vips", "tiffsave", lab, m.path("vips-lab-float")])
    labs = os.path.join(m.folder, "src", "labs.v")
    subprocess.run(["vips", "colourspace", src, labs, "labs"], check=False)
    m.run("vips-labs-16", ["vips", "tiffsave", labs, m.path("vips-labs-16")])
    rgb16 = os.path.join(m.folder, "src", "rgb16.v")
    subprocess.run(["vips", "colourspace", src, rgb16, "rgb16"], check=False)
    m.run("vips-rgb16-lzw", ["vips", "tiffsave", rgb16, m.path("vips-rgb16-lzw"), "--compression", "lzw"])
    m.run("vips-float-gray", ["vips", "tiffsave", os.path.join(m.src, "base_float.tif"), m.path("vips-float-gray")])


def netpbm_files(m):
    ppm, pgm, pbm = (os.path.join(m.src, n) for n in ("rgb.ppm", "gray.pgm", "bw.pbm"))
    variants = [("rgb-none", ppm, []), ("rgb-lzw", ppm, ["-lzw"]), ("rgb-packbits", ppm, ["-packbits"]),
                ("rgb-flate-predictor", ppm, ["-flate", "-predictor=2"]), ("rgb-lzw-rows", ppm, ["-lzw", "-rowsperstrip=5"]),
                ("gray-lzw", pgm, ["-lzw"]), ("gray-miniswhite", pgm, ["-miniswhite"]),
                ("gray16", os.path.join(m.src, "gray16.pgm"), []), ("rgb16", os.path.join(m.src, "rgb16.ppm"), ["-lzw"]),
                ("bw-g3", pbm, ["-g3"]), ("bw-g3-2d", pbm, ["-g3", "-2d"]), ("bw-g4", pbm, ["-g4"]),
                ("bw-lsb2msb", pbm, ["-lsb2msb"]), ("bw-minisblack", pbm, ["-minisblack"]), ("bw-none", pbm, [])]
    for name, src, args in variants:
        out = m.path("netpbm-" + name)
        with open(src, "rb") as i, open(out, "wb") as o:
            r = subprocess.run(["pnmtotiff"] + args, stdin=i, stdout=o, stderr=subprocess.PIPE)
        m.done("netpbm-" + name, r.returncode == 0, r.stderr.decode(errors="replace")[-160:])


def magick_files(m):
    src, gray = os.path.join(m.src, "rgb.png"), os.path.join(m.src, "gray.png")
    cv = "/usr/bin/convert"
    for comp in ["None", "LZW", "Zip", "JPEG", "RLE", "LZMA", "ZSTD", "WebP"]:
        m.run(f"magick-rgb8-{comp.lower()}", [cv, src, "-compress", comp, m.path(f"magick-rgb8-{comp.lower()}")])
    m.run("magick-rgb16-msb", [cv, src, "-depth", "16", "-endian", "MSB", m.path("magick-rgb16-msb")])
    for depth in [16, 32, 64]:
        m.run(f"magick-rgb-float{depth}", [cv, src, "-define", "quantum:format=floating-point", "-depth", str(depth),
                                           m.path(f"magick-rgb-float{depth}")])
    m.run("magick-gray-float32", [cv, gray, "-define", "quantum:format=floating-point", "-depth", "32",
                                  m.path("magick-gray-float32")])
    m.run("magick-rgb8-planar", [cv, src, "-interlace", "Plane", "-compress", "Zip", m.path("magick-rgb8-planar")])
    m.run("magick-rgb8-tiled", [cv, src, "-define", "tiff:tile-geometry=16x16", m.path("magick-rgb8-tiled")])
    m.run("magick-rgba-associated", [cv, os.path.join(m.src, "rgba.png"), "-define", "tiff:alpha=associated",
                                     m.path("magick-rgba-associated")])
    m.run("magick-rgba-unassociated", [cv, os.path.join(m.src, "rgba.png"), "-define", "tiff:alpha=unassociated",
                                       "-compress", "LZW", m.path("magick-rgba-unassociated")])
    m.run("magick-cmyk", [cv, src, "-colorspace", "CMYK", m.path("magick-cmyk")])
    m.run("magick-cmyk16", [cv, src, "-colorspace", "CMYK", "-depth", "16", m.path("magick-cmyk16")])
    m.run("magick-palette", [cv, src, "-colors", "40", "-type", "Palette", m.path("magick-palette")])
    m.run("magick-gray4", [cv, gray, "-depth", "4", m.path("magick-gray4")])
    m.run("magick-bw-group4", [cv, os.path.join(m.src, "bw.png"), "-compress", "Group4", m.path("magick-bw-group4")])
    m.run("magick-bw-fax", [cv, os.path.join(m.src, "bw.png"), "-compress", "Fax", m.path("magick-bw-fax")])
    m.run("magick-multipage", [cv, src, gray, os.path.join(m.src, "bw.png"), "-compress", "LZW",
                               m.path("magick-multipage")])


def libtiff_files(m):
    rgb, gray16, bw = (os.path.join(m.src, n) for n in ("base_rgb.tif", "base_rgb16.tif", "base_bw.tif"))
    variants = [("rgb-lzw-predictor", rgb, ["-c", "lzw:2"]), ("rgb-zip-predictor", rgb, ["-c", "zip:2"]),
                ("rgb-lzma", rgb, ["-c", "lzma"]), ("rgb-zstd", rgb, ["-c", "zstd"]), ("rgb-webp", rgb, ["-c", "webp"]),
                ("rgb-lerc", rgb, ["-c", "lerc"]), ("rgb-lerc-zstd", rgb, ["-c", "lerc:s2"]),
                ("rgb-jpeg", rgb, ["-c", "jpeg"]), ("rgb-jpeg-raw", rgb, ["-c", "jpeg:r"]),
                ("rgb-packbits", rgb, ["-c", "packbits"]), ("rgb-separate", rgb, ["-p", "separate"]),
                ("rgb-separate-lzw-tiled", rgb, ["-p", "separate", "-c", "lzw:2", "-t", "-w", "16", "-l", "16"]),
                ("rgb-be-tiled-zip", rgb, ["-B", "-t", "-w", "16", "-l", "16", "-c", "zip"]),
                ("rgb-rows3", rgb, ["-r", "3"]), ("rgb-bigtiff", rgb, ["-8"]),
                ("rgb16-lzw-predictor-be", gray16, ["-B", "-c", "lzw:2"]),
                ("bw-g3", bw, ["-c", "g3"]), ("bw-g3-2d", bw, ["-c", "g3:2d"]), ("bw-g4", bw, ["-c", "g4"]),
                ("bw-lsb2msb-g4", bw, ["-f", "lsb2msb", "-c", "g4"]), ("bw-jbig", bw, ["-c", "jbig"])]
    for name, src, args in variants:
        m.run("tiffcp-" + name, ["tiffcp"] + args + [src, m.path("tiffcp-" + name)])
    m.run("tiffcp-multipage", ["tiffcp", "-c", "lzw", rgb, gray16, bw, m.path("tiffcp-multipage")])
    m.run("ppm2tiff-rgb", ["ppm2tiff", "-c", "packbits", os.path.join(m.src, "rgb.ppm"), m.path("ppm2tiff-rgb")])
    raw = os.path.join(m.src, "rgb.raw")
    with open(raw, "wb") as f:
        f.write(ramp(3).tobytes())
    m.run("raw2tiff-rgb", ["raw2tiff", "-w", str(W), "-l", str(H), "-b", "3", "-d", "byte", "-p", "rgb", "-c", "lzw",
                           raw, m.path("raw2tiff-rgb")])


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    m = Maker(folder)
    sources(m)
    for fn in (gdal_files, tifffile_files, pillow_files, vips_files, netpbm_files, magick_files, libtiff_files):
        try:
            fn(m)
        except Exception as e:  # a writer missing altogether
            m.skipped.append(f"{fn.__name__}: {e!r}"[:200])
    for p in m.made:
        print(p)
    for s in m.skipped:
        print("skipped", s, file=sys.stderr)


if __name__ == "__main__":
    main()
