#!/usr/bin/python3
"""Writes the image fixtures of the imaging tests as Part 10 files (explicit
VR little endian) with pydicom: make_fixtures.py FOLDER NAME... Each NAME
becomes FOLDER/NAME.dcm. The pixel bytes are written as given, so fixtures
may be malformed on purpose."""
import struct
import sys

from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.sequence import Sequence
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

SC = "1.2.840.10008.5.1.4.1.1.7"
CT = "1.2.840.10008.5.1.4.1.1.2"


def words(values, fmt="<H"):
    return b"".join(struct.pack(fmt, v & 0xFFFF) for v in values)


def image(rows, cols, ba, bs, hb, pixels, pi="MONOCHROME2", pr=0, spp=1, sop=SC, **extra):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = sop
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = meta
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.SOPClassUID = sop
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.StudyInstanceUID = generate_uid()
    ds.SeriesInstanceUID = generate_uid()
    ds.PatientName = "Fixture^Image"
    ds.Modality = "CT" if sop == CT else "OT"
    ds.SamplesPerPixel = spp
    ds.PhotometricInterpretation = pi
    if spp == 3:
        ds.PlanarConfiguration = extra.pop("planar", 0)
    ds.Rows = rows
    ds.Columns = cols
    ds.BitsAllocated = ba
    ds.BitsStored = bs
    ds.HighBit = hb
    ds.PixelRepresentation = pr
    for key, value in extra.items():
        setattr(ds, key, value)
    if len(pixels) % 2:
        pixels += b"\0"
    ds.PixelData = pixels
    ds["PixelData"].VR = "OW" if ba > 8 else "OB"
    return ds


def lut_item(count, first, bits, data, vr="OW"):
    item = Dataset()
    item.LUTDescriptor = [count, first, bits]
    item["LUTDescriptor"].VR = "US"
    if vr == "OW":
        item.add_new(0x00283006, "OW", words(data))
    else:
        item.add_new(0x00283006, "US", list(data))
    return item


def ct():
    # 512 x 512, signed 12 bits in 16, rescale -1024. Row 0 starts with the
    # values the window checks name; the rest is a spread of every value.
    values = [((i * 7) % 4096) - 2048 for i in range(512 * 512)]
    values[0:6] = [1064, 865, 864, 1263, 2047, -2048]
    return image(512, 512, 16, 12, 11, words(values), pr=1, sop=CT, RescaleIntercept=-1024, RescaleSlope=1,
                 WindowCenter=[40, 300], WindowWidth=[400, 1500])


def mono1():
    values = [(x + 2 * y) % 500 for y in range(256) for x in range(256)]
    return image(256, 256, 16, 12, 11, words(values), pi="MONOCHROME1")


def signed12():
    return image(2, 2, 16, 12, 11, words([0x0FFF, 0x07FF, 0xF800, 0x0800]), pr=1)


def shifted12():
    return image(2, 2, 16, 12, 15, words([0xFFF0, 0x0010, 0x8000, 0x000F]))


def packed12():
    return image(2, 2, 12, 12, 11, bytes([0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB]))


def bit1():
    return image(2, 8, 1, 1, 0, bytes([0b10110001, 0x0F]))


def gradient_rgb(rows, cols):
    out = []
    for y in range(rows):
        for x in range(cols):
            out.append(((x * 4) % 256, (y * 4) % 256, (x + y) % 256))
    out[0] = (255, 0, 128)
    return out


def rgb8():
    px = gradient_rgb(64, 64)
    return image(64, 64, 8, 8, 7, bytes(c for p in px for c in p), pi="RGB", spp=3, planar=0)


def rgb8_planar():
    px = gradient_rgb(64, 64)
    data = bytes(p[0] for p in px) + bytes(p[1] for p in px) + bytes(p[2] for p in px)
    return image(64, 64, 8, 8, 7, data, pi="RGB", spp=3, planar=1)


def rgb16():
    px = [(x * 1000, y * 1000, 65535 - x * 1000) for y in range(16) for x in range(16)]
    return image(16, 16, 16, 16, 15, words([c for p in px for c in p]), pi="RGB", spp=3, planar=0)


def ybr_full():
    px = []
    for y in range(64):
        for x in range(64):
            px.append((16 + (x * 3) % 220, 64 + y * 2, 192 - x * 2))
    px[0] = (255, 128, 128)
    px[1] = (255, 128, 255)
    return image(64, 64, 8, 8, 7, bytes(c for p in px for c in p), pi="YBR_FULL", spp=3, planar=0)


def ybr_full_planar():
    px = [(200, 100, 150), (50, 128, 128), (128, 200, 60), (10, 20, 30)]
    data = bytes(p[0] for p in px) + bytes(p[1] for p in px) + bytes(p[2] for p in px)
    return image(2, 2, 8, 8, 7, data, pi="YBR_FULL", spp=3, planar=1)


def ybr_full_422():
    # One row of two pairs: Y1 Y2 Cb Cr each.
    return image(1, 4, 8, 8, 7, bytes([200, 100, 128, 128, 50, 60, 90, 200]), pi="YBR_FULL_422", spp=3)


def ybr_partial_422():
    return image(1, 2, 8, 8, 7, bytes([235, 16, 128, 128]), pi="YBR_PARTIAL_422", spp=3)


def ybr_ict():
    return image(1, 2, 8, 8, 7, bytes([100, 10, 20, 200, 0, 0]), pi="YBR_ICT", spp=3, planar=0)


def ybr_rct():
    return image(1, 2, 8, 8, 7, bytes([100, 0, 40, 10, 200, 200]), pi="YBR_RCT", spp=3, planar=0)


def ybr_partial_420():
    # 2 x 4: eight luma samples, then a Cb, Cr pair for each of the two blocks.
    return image(2, 4, 8, 8, 7, bytes([16, 235, 16, 235, 235, 16, 235, 16, 128, 128, 240, 16]),
                 pi="YBR_PARTIAL_420", spp=3)


def palette(bits_index, entry_bits, first=0, red=None, segmented=None):
    """A 16 x 16 PALETTE COLOR image whose pixels run through 0 .. 255."""
    pixels = bytes(i % 256 for i in range(256)) if bits_index == 8 else words(range(256))
    ds = image(16, 16, bits_index, bits_index, bits_index - 1, pixels, pi="PALETTE COLOR")
    for tag in (0x00281101, 0x00281102, 0x00281103):
        ds.add_new(tag, "US", [256, first, entry_bits])
    if segmented is not None:
        for tag in (0x00281221, 0x00281222, 0x00281223):
            ds.add_new(tag, "OW", segmented)
        return ds
    if entry_bits == 8:
        tables = [bytes(range(256)), bytes(255 - i for i in range(256)), bytes([7] * 256)]
    else:
        tables = [words([i * 256 for i in range(256)]), words([65535 - i * 256 for i in range(256)]),
                  words([1234] * 256)]
    if red is not None:
        tables[0] = red
    for tag, table in zip((0x00281201, 0x00281202, 0x00281203), tables):
        ds.add_new(tag, "OW", table)
    return ds


def seg16(*segments):
    return words([w for s in segments for w in s])


def palette_seg16():
    return palette(8, 16, segmented=seg16([0, 2, 0, 100], [1, 98, 9900], [2, 2, 0, 0], [0, 56] + [65535] * 56))


def palette_seg8():
    # Discrete bytes 0, 10; a linear segment to 200 over 254 entries.
    data = bytes([0, 2, 0, 10, 1, 254]) + struct.pack("<H", 200)
    return palette(8, 8, segmented=data)


def voi_lut(pi="MONOCHROME2"):
    ds = image(64, 64, 16, 12, 11, words([(i * 3) % 4096 for i in range(4096)]), pi=pi)
    ds.VOILUTSequence = Sequence([lut_item(4096, 0, 12, range(4096))])
    return ds


def modality_lut():
    ds = image(16, 16, 16, 12, 11, words(range(256)))
    # Stored v becomes 10 * v (12-bit output).
    ds.ModalityLUTSequence = Sequence([lut_item(256, 0, 12, [10 * i for i in range(256)], vr="US")])
    ds.ModalityLUTSequence[0].ModalityLUTType = "HU"
    return ds


def presentation_lut():
    ds = image(4, 4, 16, 12, 11, words(range(16)))
    ds.PresentationLUTSequence = Sequence([lut_item(4096, 0, 12, range(4096))])
    return ds


def multiframe():
    frames = []
    for f in range(30):
        frames.extend((f * 97 + i) % 4096 for i in range(64 * 64))
    return image(64, 64, 16, 12, 11, words(frames), NumberOfFrames=30)


def truncated():
    return image(64, 64, 16, 12, 11, words(range(64 * 64 - 1)))


def truncated_frames():
    # Three frames announced, two and a half stored.
    return image(8, 8, 16, 12, 11, words(range(160)), NumberOfFrames=3)


def ct_one():
    # The CT of the converter checks: one stored window, Pixel Spacing 0.5
    # (rows) by 0.6 (columns), a position and an orientation, and patient,
    # study and series attributes to carry into rendered copies.
    ds = ct()
    ds.WindowCenter = 40
    ds.WindowWidth = 400
    ds.PixelSpacing = [0.5, 0.6]
    ds.ImagePositionPatient = [-125.5, -130.25, 42.0]
    ds.ImageOrientationPatient = [1, 0, 0, 0, 0.8, -0.6]
    ds.PatientID = "CONV-1"
    ds.PatientBirthDate = "19700101"
    ds.StudyID = "S1"
    ds.StudyDescription = "Converter study"
    ds.SeriesNumber = 7
    ds.SeriesDescription = "Converter series"
    return ds


def overlays():
    # Two planes over a 64 x 64 picture: (6000) in Overlay Data, the border
    # of a 10 x 10 square placed at row 5, column 9 (1-based origin 6\10); (6002) in the
    # pixels' bit 15, a diagonal and the point (63, 0). The pixels
    # themselves (12 bits) are a dark ramp.
    rows = cols = 64
    plane = [1 if r in (0, 9) or c in (0, 9) else 0 for r in range(10) for c in range(10)]
    packed = bytearray((len(plane) + 7) // 8)
    for i, bit in enumerate(plane):
        if bit:
            packed[i // 8] |= 1 << (i % 8)
    values = [(x + y) % 256 for y in range(rows) for x in range(cols)]
    for i in range(rows):
        values[i * cols + i] |= 0x8000
    values[63] |= 0x8000
    ds = image(rows, cols, 16, 12, 11, words(values))
    ds.add_new(0x60000010, "US", 10)
    ds.add_new(0x60000011, "US", 10)
    ds.add_new(0x60000040, "CS", "G")
    ds.add_new(0x60000050, "SS", [6, 10])
    ds.add_new(0x60000100, "US", 1)
    ds.add_new(0x60000102, "US", 0)
    ds.add_new(0x60003000, "OW", bytes(packed) + bytes(len(packed) % 2))
    ds.add_new(0x60020010, "US", rows)
    ds.add_new(0x60020011, "US", cols)
    ds.add_new(0x60020040, "CS", "G")
    ds.add_new(0x60020050, "SS", [1, 1])
    ds.add_new(0x60020100, "US", 16)
    ds.add_new(0x60020102, "US", 15)
    return ds


# Malformed input from a hostile sender.

def bad_seg_overflow():
    # A discrete segment of 300 entries into a table of 256.
    return palette(8, 16, segmented=seg16([0, 300] + list(range(300))))


def bad_seg_offset():
    return palette(8, 16, segmented=seg16([0, 1, 5], [2, 1, 0x1000, 0]))


def bad_seg_nested():
    return palette(8, 16, segmented=seg16([2, 1, 0, 0]))


def bad_seg_opcode():
    return palette(8, 16, segmented=seg16([3, 1, 5]))


def bad_seg_zero_linear():
    return palette(8, 16, segmented=seg16([0, 1, 50], [1, 0, 5000], [0, 1, 60]))


def bad_seg_short():
    return palette(8, 16, segmented=seg16([0, 40, 1, 2, 3]))


def bad_lut_short():
    ds = image(4, 4, 16, 12, 11, words([0, 5, 9, 4000] * 4))
    ds.VOILUTSequence = Sequence([lut_item(4096, 0, 12, range(10))])
    ds.ModalityLUTSequence = Sequence([lut_item(4096, 0, 12, [7] * 3, vr="US")])
    return ds


def bad_palette_short():
    return palette(8, 16, red=words(range(10)))


def bad_huge():
    return image(60000, 60000, 16, 16, 15, bytes(100), NumberOfFrames=2000000000)


def bad_bits():
    return image(4, 4, 40, 40, 39, bytes(16))


# 8-bit objects whose Samples per Pixel the model refuses (0, 2, 5).
def bad_samples0():
    return image(4, 4, 8, 8, 7, bytes(16), spp=0)


def bad_samples2():
    return image(4, 4, 8, 8, 7, bytes(32), spp=2)


def bad_samples5():
    return image(4, 4, 8, 8, 7, bytes(80), spp=5)


FIXTURES = {name: fn for name, fn in globals().items() if callable(fn) and not name.startswith("_")
            and name not in ("main", "words", "image", "lut_item", "gradient_rgb", "palette", "seg16",
                             "Dataset", "FileMetaDataset", "Sequence", "generate_uid")}
FIXTURES["palette8"] = lambda: palette(8, 8)
FIXTURES["palette16"] = lambda: palette(16, 16)
FIXTURES["palette_first100"] = lambda: palette(8, 16, first=100)
FIXTURES["voi_lut_mono1"] = lambda: voi_lut("MONOCHROME1")


def main():
    folder = sys.argv[1]
    for name in sys.argv[2:]:
        FIXTURES[name]().save_as(f"{folder}/{name}.dcm", write_like_original=False)


if __name__ == "__main__":
    main()
