#!/usr/bin/python3
"""Writes the objects of the DICOMweb tests and what clients must get back.

  dicomweb_fixtures.py <folder>
      ct.dcm      a 512 x 512 CT of patient DOE^JOHN, study dated 20240115
      multi.dcm   a native object of 10 frames (8 x 8, 16 bits)
      video.dcm   an H.264 video object (one encapsulated value, not decoded),
                  posted through the REST module: DICOM nodes offer no
                  presentation context for it
      pdf.dcm     an encapsulated PDF (made with DCMTK's pdf2dcm)
      mixed.dcm   a sequence, a PN with two component groups, an AT, a TM of
                  000000, a DT, an AS, a private UN and an empty type-2
                  attribute; stored in implicit VR little endian
      other.dcm   patient ROE^RICHARD, another study dated 20230301
  beside the folder post.dcm, an implicit VR CT for the REST module, and
  expect.json: the UIDs and the bytes clients must receive (hex).

Never part of the product.
"""
import json
import os
import subprocess
import sys

from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.encaps import encapsulate
from pydicom.sequence import Sequence
from pydicom.uid import ExplicitVRLittleEndian, ImplicitVRLittleEndian

from pacs_fixtures import monochrome

ROOT = "1.2.826.0.1.3680043.2.1125.88"
CT = "1.2.840.10008.5.1.4.1.1.2"
SC = "1.2.840.10008.5.1.4.1.1.7"
VIDEO = "1.2.840.10008.5.1.4.1.1.77.1.4.1"
H264 = "1.2.840.10008.1.2.4.102"
PDF_BYTES = (b"%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
             b"2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
             b"3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 10 10]>>endobj\n"
             b"trailer<</Root 1 0 R>>\n%%EOF\n\n")


def base(sop_class, sop, study, series, patient="DOE^JOHN", pid="DW1", date="20240115", modality="CT",
         syntax=ExplicitVRLittleEndian):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = sop_class
    meta.MediaStorageSOPInstanceUID = sop
    meta.TransferSyntaxUID = syntax
    ds = Dataset()
    ds.file_meta = meta
    ds.SpecificCharacterSet = "ISO_IR 192"
    ds.SOPClassUID = sop_class
    ds.SOPInstanceUID = sop
    ds.PatientName = patient
    ds.PatientID = pid
    ds.PatientBirthDate = "19700101"
    ds.PatientSex = "M"
    ds.StudyInstanceUID = study
    ds.SeriesInstanceUID = series
    ds.StudyDate = date
    ds.StudyTime = "101500"
    ds.AccessionNumber = "ACC" + sop[-3:]
    ds.StudyID = "1"
    ds.Modality = modality
    ds.SeriesNumber = 1
    ds.InstanceNumber = 1
    ds.StudyDescription = "DICOMweb " + modality
    ds.SeriesDescription = "series " + modality
    return ds


def image(ds, rows, columns, frames, value):
    data = bytearray()
    for f in range(frames):
        for i in range(rows * columns):
            v = (value + f * 97 + i) % 4096
            data += bytes((v & 255, v >> 8))
    monochrome(ds, rows, columns, frames, bytes(data))
    return bytes(data)


def save(ds, path, implicit=False):
    ds.is_little_endian = True
    ds.is_implicit_VR = implicit
    ds.save_as(path, write_like_original=False)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    study = ROOT + ".1"
    expect = {"study": study}

    ct = base(CT, ROOT + ".1.1.1", study, ROOT + ".1.1")
    image(ct, 512, 512, 1, 10)
    ct.WindowCenter = 40
    ct.WindowWidth = 400
    ct.PixelSpacing = [0.5, 0.5]
    ct.RescaleIntercept = -1024
    ct.RescaleSlope = 1
    save(ct, os.path.join(folder, "ct.dcm"))

    multi = base(SC, ROOT + ".1.2.1", study, ROOT + ".1.2", modality="OT")
    data = image(multi, 8, 8, 10, 300)
    save(multi, os.path.join(folder, "multi.dcm"))
    size = 8 * 8 * 2
    expect["multi"] = {"series": ROOT + ".1.2", "sop": ROOT + ".1.2.1",
                       "frames": {str(n): data[(n - 1) * size:n * size].hex() for n in (1, 2, 10)}}

    video = base(VIDEO, ROOT + ".1.3.1", study, ROOT + ".1.3", modality="XC", syntax=H264)
    video.SamplesPerPixel = 3
    video.PhotometricInterpretation = "YBR_PARTIAL_420"
    video.Rows = 16
    video.Columns = 16
    video.BitsAllocated = 8
    video.BitsStored = 8
    video.HighBit = 7
    video.PixelRepresentation = 0
    video.PlanarConfiguration = 0
    video.NumberOfFrames = 3
    video.FrameTime = 40
    stream = b"\x00\x00\x00\x01\x67\x42\xc0\x1e" + bytes(range(40))
    video.PixelData = encapsulate([stream])
    video["PixelData"].is_undefined_length = True
    video.is_little_endian = True
    video.is_implicit_VR = False
    video.save_as(os.path.join(folder, "video.dcm"), write_like_original=False)
    expect["video"] = {"series": ROOT + ".1.3", "sop": ROOT + ".1.3.1", "frame1": stream.hex()}

    with open(os.path.join(folder, "doc.pdf"), "wb") as handle:
        handle.write(PDF_BYTES)
    subprocess.run(["pdf2dcm", "--title", "Report",
                    "--study-from", os.path.join(folder, "ct.dcm"), os.path.join(folder, "doc.pdf"),
                    os.path.join(folder, "pdf.dcm")], check=True, capture_output=True)
    from pydicom import dcmread
    pdf = dcmread(os.path.join(folder, "pdf.dcm"))
    # Every fixture in ISO_IR 192 (its texts are ASCII).
    pdf.SpecificCharacterSet = "ISO_IR 192"
    pdf.save_as(os.path.join(folder, "pdf.dcm"), write_like_original=False)
    expect["pdf"] = {"series": str(pdf.SeriesInstanceUID), "sop": str(pdf.SOPInstanceUID), "bytes": PDF_BYTES.hex()}

    mixed = base(SC, ROOT + ".1.4.1", study, ROOT + ".1.4", modality="OT", syntax=ImplicitVRLittleEndian)
    image(mixed, 4, 4, 1, 7)
    item = Dataset()
    item.ReferencedSOPClassUID = CT
    item.ReferencedSOPInstanceUID = ROOT + ".1.1.1"
    item2 = Dataset()
    item2.ReferencedSOPClassUID = CT
    item2.ReferencedSOPInstanceUID = ROOT + ".9.9"
    mixed.ReferencedImageSequence = Sequence([item, item2])
    mixed.ReferringPhysicianName = "Yamada^Tarou=YAMADA^TAROU"
    mixed.add_new(0x00209165, "AT", [0x00100010])
    mixed.ContentTime = "000000"
    mixed.AcquisitionDateTime = "20240115101530"
    mixed.PatientAge = "045Y"
    mixed.add_new(0x00090010, "LO", "VIDERIVOZA TEST")
    un = b"\x01\x02\x03\x04\xfe\xff"
    mixed.add_new(0x00091010, "UN", un)
    mixed.add_new(0x00200010, "SH", "")  # Study ID, type 2, empty
    save(mixed, os.path.join(folder, "mixed.dcm"), implicit=True)
    expect["mixed"] = {"series": ROOT + ".1.4", "sop": ROOT + ".1.4.1", "un": un.hex(),
                       "pixel": bytes(bytearray(b for i in range(16) for b in (((7 + i) % 4096) & 255,
                                                                                ((7 + i) % 4096) >> 8))).hex()}

    other = base(CT, ROOT + ".2.1.1", ROOT + ".2", ROOT + ".2.1", patient="ROE^RICHARD", pid="DW2",
                 date="20230301")
    image(other, 4, 4, 1, 20)
    save(other, os.path.join(folder, "other.dcm"))
    expect["other"] = {"study": ROOT + ".2", "series": ROOT + ".2.1", "sop": ROOT + ".2.1.1"}
    expect["ct"] = {"series": ROOT + ".1.1", "sop": ROOT + ".1.1.1"}
    # Posted through the REST module, not stored by storescu.
    post = base(CT, ROOT + ".3.1.1", ROOT + ".3", ROOT + ".3.1", patient="POST^PAT", pid="DW3",
                syntax=ImplicitVRLittleEndian)
    image(post, 4, 4, 1, 30)
    save(post, os.path.join(folder, "..", "post.dcm"), implicit=True)
    expect["post"] = {"sop": ROOT + ".3.1.1"}
    os.remove(os.path.join(folder, "doc.pdf"))
    with open(os.path.join(folder, "..", "expect.json"), "w") as handle:
        json.dump(expect, handle)


if __name__ == "__main__":
    main()
