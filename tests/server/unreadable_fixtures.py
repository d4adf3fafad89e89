#!/usr/bin/python3
"""Writes image objects the server cannot draw, and one it can, for the test
that asks every reader of pictures for them.

  unreadable_fixtures.py <folder> unreadable
      Patient UNREAD^ABLE (UNREAD-1), one study, one series per object:
      8-bit 4 x 4 objects with Samples per Pixel 0, 2 and 5, one of three
      samples called MONOCHROME2, then a 4 x 4 MONOCHROME2 CT that draws.
      Prints "<name>|<series UID>|<SOP UID>" lines, the drawable one last.

Never part of the product.
"""
import os
import sys

from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian

ROOT = "1.2.826.0.1.3680043.2.1125.77.61"
SC = "1.2.840.10008.5.1.4.1.1.7"
CT = "1.2.840.10008.5.1.4.1.1.2"
STUDY = ROOT + ".1"

# name, SOP class, Samples per Pixel, Photometric Interpretation, Bits
# Allocated, Bits Stored, High Bit, pixel bytes
OBJECTS = [
    ("samples0", SC, 0, "MONOCHROME2", 8, 8, 7, bytes(16)),
    ("samples2", SC, 2, "MONOCHROME2", 8, 8, 7, bytes(32)),
    ("samples5", SC, 5, "RGB", 8, 8, 7, bytes(80)),
    ("grey3", SC, 3, "MONOCHROME2", 8, 8, 7, bytes(48)),
    ("drawable", CT, 1, "MONOCHROME2", 16, 12, 11, bytes(range(32))),
]


def write(folder, number, name, sop_class, samples, photometric, allocated, stored, high, pixels):
    series = "%s.%d" % (STUDY, number)
    sop = series + ".1"
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = sop_class
    meta.MediaStorageSOPInstanceUID = sop
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = meta
    ds.SOPClassUID = sop_class
    ds.SOPInstanceUID = sop
    ds.PatientName = "UNREAD^ABLE"
    ds.PatientID = "UNREAD-1"
    ds.StudyInstanceUID = STUDY
    ds.StudyDate = "20240303"
    ds.StudyID = "1"
    ds.SeriesInstanceUID = series
    ds.SeriesNumber = number
    ds.Modality = "CT" if sop_class == CT else "OT"
    ds.InstanceNumber = 1
    ds.SamplesPerPixel = samples
    ds.PhotometricInterpretation = photometric
    ds.Rows = 4
    ds.Columns = 4
    ds.BitsAllocated = allocated
    ds.BitsStored = stored
    ds.HighBit = high
    ds.PixelRepresentation = 0
    if len(pixels) % 2:
        pixels += b"\0"
    ds.PixelData = pixels
    ds["PixelData"].VR = "OW" if allocated > 8 else "OB"
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.save_as(os.path.join(folder, "%02d-%s.dcm" % (number, name)), write_like_original=False)
    print("%s|%s|%s" % (name, series, sop))


def main():
    folder, mode = sys.argv[1], sys.argv[2]
    if mode != "unreadable":
        sys.exit("unknown mode " + mode)
    os.makedirs(folder, exist_ok=True)
    for number, entry in enumerate(OBJECTS, start=1):
        write(folder, number, *entry)


if __name__ == "__main__":
    main()
