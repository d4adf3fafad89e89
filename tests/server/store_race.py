#!/usr/bin/python3
"""Objects for the test of stores into a study that is moved or deleted.

  store_race.py write <folder> <rounds>
      For each round r (1..rounds), patient RACE^SOURCE (ID PR), study
      1.6.<r>: r<r>/first/ holds one object of series 1.6.<r>.1, and
      r<r>/a<k>/ (k = 1..4) four objects for one association: two more of
      series 1.6.<r>.1 and two of a series of its own, 1.6.<r>.<k+1>.
      Files are named <SOP Instance UID>.dcm; Image Comments (0020,4000)
      holds the SOP Instance UID too, and survives a move, which gives the
      copy new UIDs.
  store_race.py study <folder> <study> <series> <objects>
      Patient KILL^SOURCE (ID PK), study <study> with <series> series
      <study>.<s> of <objects> CT images of 512 x 512 pixels each, named
      <SOP Instance UID>.dcm; Image Comments holds "track-" and the SOP
      Instance UID, which every copy keeps.
  store_race.py scan <storage>
      One line per file below <storage> that reads as DICOM:
      "<L or D>|<path relative to storage>|<SOP Instance UID>|<Image Comments>",
      D for files below a DELETE folder.

Never part of the product.
"""
import os
import sys

import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian

CT = "1.2.840.10008.5.1.4.1.1.2"


def write_one(folder, study, series, sop, name="RACE^SOURCE", pid="PR", comment=None, pixels=False):
    os.makedirs(folder, exist_ok=True)
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = CT
    meta.MediaStorageSOPInstanceUID = sop
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = meta
    ds.SOPClassUID = CT
    ds.SOPInstanceUID = sop
    ds.PatientName = name
    ds.PatientID = pid
    ds.StudyInstanceUID = study
    ds.SeriesInstanceUID = series
    ds.Modality = "CT"
    ds.StudyDate = "20240102"
    ds.StudyTime = "101500"
    ds.SeriesNumber = 1
    ds.InstanceNumber = 1
    ds.ImageComments = comment if comment is not None else sop
    if pixels:
        ds.Rows = 512
        ds.Columns = 512
        ds.SamplesPerPixel = 1
        ds.PhotometricInterpretation = "MONOCHROME2"
        ds.BitsAllocated = 16
        ds.BitsStored = 12
        ds.HighBit = 11
        ds.PixelRepresentation = 0
        ds.PixelData = os.urandom(512 * 512 * 2)
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.save_as(os.path.join(folder, sop + ".dcm"), write_like_original=False)


def write(root, rounds):
    for r in range(1, rounds + 1):
        study = "1.6.%d" % r
        first = study + ".1"
        base = os.path.join(root, "r%d" % r)
        write_one(os.path.join(base, "first"), study, first, first + ".1")
        for k in range(1, 5):
            folder = os.path.join(base, "a%d" % k)
            own = "%s.%d" % (study, k + 1)
            for sop in ("%s.%d" % (first, 10 * k + 1), "%s.%d" % (first, 10 * k + 2)):
                write_one(folder, study, first, sop)
            for n in (1, 2):
                write_one(folder, study, own, "%s.%d" % (own, n))


def study(root, study_uid, series, objects):
    for s in range(1, series + 1):
        series_uid = "%s.%d" % (study_uid, s)
        for n in range(1, objects + 1):
            sop = "%s.%d" % (series_uid, n)
            write_one(root, study_uid, series_uid, sop, "KILL^SOURCE", "PK", "track-" + sop, True)


def scan(storage):
    for top, _, files in os.walk(storage):
        for name in sorted(files):
            path = os.path.join(top, name)
            try:
                ds = pydicom.dcmread(path, stop_before_pixels=True)
            except Exception:
                continue
            rel = os.path.relpath(path, storage)
            kind = "D" if "DELETE" in rel.split(os.sep) else "L"
            print("%s|%s|%s|%s|%s" % (kind, rel, ds.get("SOPInstanceUID", ""), ds.get("ImageComments", ""),
                                      ds.get("StudyDescription", "")))


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1] == "study":
        study(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    else:
        scan(sys.argv[2])
