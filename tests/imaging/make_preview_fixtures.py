#!/usr/bin/python3
"""Writes one object for the preview tests with pydicom (and ffmpeg for the
video): make_preview_fixtures.py FILE KIND SERIES_UID INSTANCE_UID

  ct512     CT, 512x512 16-bit MONOCHROME2, explicit VR little endian
  wide      secondary capture, 100 rows x 400 columns, 8-bit
  icon64    CT 512x512 with a 64x64 8-bit Icon Image Sequence item
  icon2000  CT 512x512 with a 2000x1100 icon item
  sr        Basic Text SR without pixels
  pdf       Encapsulated PDF
  damaged   CT 512x512 whose pixel data hold 100 bytes
  jpeg      CT 512x512 in JPEG baseline (a fragment no codec here reads)
  unknown   an unregistered SOP class with a 64x64 image
  video     Video Photographic Image, H.264 (1.2.840.10008.1.2.4.102),
            320x240, 1 s of ffmpeg's test pattern in one fragment

Every object is of patient PREVIEW^TEST, study 1.2.826.0.1.3680043.2.1125.77."""
import os
import subprocess
import sys
import tempfile

from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.encaps import encapsulate
from pydicom.sequence import Sequence

EXPLICIT = "1.2.840.10008.1.2.1"
CT = "1.2.840.10008.5.1.4.1.1.2"
SC = "1.2.840.10008.5.1.4.1.1.7"


def image(ds, rows, cols, bits=16):
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.Rows = rows
    ds.Columns = cols
    ds.BitsAllocated = bits
    ds.BitsStored = bits
    ds.HighBit = bits - 1
    ds.PixelRepresentation = 0
    if bits == 16:
        ds.PixelData = b"".join(((x * 8 + y * 4) % 4096).to_bytes(2, "little")
                                for y in range(rows) for x in range(cols))
    else:
        ds.PixelData = bytes((x + y) % 256 for y in range(rows) for x in range(cols))


def main():
    path, kind, series, instance = sys.argv[1:5]
    syntax = EXPLICIT
    sop = CT
    ds = Dataset()
    ds.PatientName = "PREVIEW^TEST"
    ds.PatientID = "PREV1"
    ds.StudyInstanceUID = "1.2.826.0.1.3680043.2.1125.77"
    ds.SeriesInstanceUID = series
    ds.SOPInstanceUID = instance
    ds.Modality = "CT"
    if kind in ("ct512", "icon64", "icon2000"):
        image(ds, 512, 512)
        if kind != "ct512":
            icon = Dataset()
            if kind == "icon64":
                image(icon, 64, 64, 8)
            else:
                image(icon, 1100, 2000, 8)
            ds.IconImageSequence = Sequence([icon])
    elif kind == "wide":
        sop = SC
        ds.Modality = "OT"
        image(ds, 100, 400, 8)
    elif kind == "sr":
        sop = "1.2.840.10008.5.1.4.1.1.88.11"
        ds.Modality = "SR"
        ds.ValueType = "CONTAINER"
    elif kind == "pdf":
        sop = "1.2.840.10008.5.1.4.1.1.104.1"
        ds.Modality = "DOC"
        ds.MIMETypeOfEncapsulatedDocument = "application/pdf"
        ds.EncapsulatedDocument = b"%PDF-1.4\n%%EOF\n"
    elif kind == "damaged":
        image(ds, 512, 512)
        ds.PixelData = bytes(100)
    elif kind == "jpeg":
        image(ds, 512, 512, 8)
        syntax = "1.2.840.10008.1.2.4.50"
        ds.PixelData = encapsulate([b"\xff\xd8\xff\xd9"])
        ds["PixelData"].is_undefined_length = True
        ds["PixelData"].VR = "OB"
    elif kind == "unknown":
        sop = "1.2.826.0.1.3680043.2.1125.99.1"
        image(ds, 64, 64, 8)
    elif kind == "video":
        sop = "1.2.840.10008.5.1.4.1.1.77.1.4.1"
        syntax = "1.2.840.10008.1.2.4.102"
        ds.Modality = "XC"
        with tempfile.TemporaryDirectory() as tmp:
            h264 = os.path.join(tmp, "v.h264")
            subprocess.run(["ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                            "testsrc=size=320x240:rate=25", "-t", "1", "-c:v", "libx264", "-pix_fmt",
                            "yuv420p", "-f", "h264", h264], check=True)
            stream = open(h264, "rb").read()
        ds.SamplesPerPixel = 3
        ds.PhotometricInterpretation = "YBR_PARTIAL_420"
        ds.PlanarConfiguration = 0
        ds.Rows = 240
        ds.Columns = 320
        ds.BitsAllocated = 8
        ds.BitsStored = 8
        ds.HighBit = 7
        ds.PixelRepresentation = 0
        ds.NumberOfFrames = 25
        ds.FrameTime = 40
        ds.PixelData = encapsulate([stream])
        ds["PixelData"].is_undefined_length = True
        ds["PixelData"].VR = "OB"
    else:
        sys.exit("unknown kind " + kind)
    ds.SOPClassUID = sop
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = sop
    meta.MediaStorageSOPInstanceUID = instance
    meta.TransferSyntaxUID = syntax
    ds.file_meta = meta
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.save_as(path, write_like_original=False)


main()
