#!/usr/bin/python3
"""Writes small CT and MR objects for the archive query page tests.

  pacs_fixtures.py <folder> page
      4 patient records (two share the name DOE^JOHN), 6 studies, 14 series,
      one object each; studies dated today, yesterday, 3 days ago and in
      2020; "<b>x</b>" in one Study Description and one Patient's Name.
      Prints one line per study: its description and UID.
  pacs_fixtures.py <folder> many <n>
      n studies of one series and one object each, of n patients.
  pacs_fixtures.py <folder> wado
      One patient WADO^TEST (WADO-1) with a 512 x 512 CT, a CT of 4
      frames, an H.264 and an MPEG-2 video (ffmpeg), a PDF (pdf2dcm), an
      encapsulated PDF whose MIME type claims "text/html", and a text SR
      with a hostile TEXT value. Prints "<name>|<SOP instance UID>" lines.
  pacs_fixtures.py <folder> ct512 <n>
      n 512 x 512 CTs of one series (the WADO benchmark's corpus).
  pacs_fixtures.py <folder> rest
      4 patients of one study, series and object each: Doe^John (12345,
      issuer HOSP, 80 kg), Doe^Jane, O'Neil^Ann and Roe^Richard.
  pacs_fixtures.py <folder> objects <spec.json>
      one object per entry of the JSON list: "file", "sop", "study",
      "series", "name", "id", and optionally "charset", "studydesc",
      "seriesdesc", "date", "time", "accession", "modality".
  pacs_fixtures.py <folder> series <n> <series uid> <study uid> <name> <id>
      one series of n tiny objects ("<series uid>.<k>"), files s000001.dcm...
  pacs_fixtures.py <folder> viewer
      One study of patient VIEW^ER (ID PACS-V1): a CT series of 5 objects
      (4 x 4 pixels, two windows, Instance Numbers 1 to 5, files named in
      shuffled order), a Basic Text SR series and a series of one 3-frame
      image. Prints the study UID, then each series' UID and description.
  pacs_fixtures.py <folder> viewerbench <n>
      One study of n CT series of 2 objects each, for the viewer benchmark.
      Prints the study UID.
  pacs_fixtures.py <folder> ohif
      Three studies of patient OHIF^VIEW (ID OHIF-1) for the OHIF viewer: a
      CT series of 20 images of 512 x 512 pixels in one stack (a dark disc
      growing from slice to slice on a bright ramp), an MR series of 5
      images of 256 x 256, and a 10-frame grey secondary capture of
      256 x 256. Prints "<kind>|<study UID>|<series UID>" lines for "ct",
      "mr" and "frames".
  pacs_fixtures.py <folder> print
      Two more 512 x 512 objects for printing: an 8-bit RGB secondary
      capture of patient RGB^PRINT (p01-rgb.dcm) and a CT of patient
      HIDDEN^PRINT (p02-hidden.dcm). Prints "<name>|<SOP instance UID>".

Never part of the product.
"""
import datetime
import os
import sys

from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian

ROOT = "1.2.826.0.1.3680043.2.1125.77"
CT = "1.2.840.10008.5.1.4.1.1.2"
MR = "1.2.840.10008.5.1.4.1.1.4"


def monochrome(ds, rows, columns, frames, data):
    """One sample of 12 bits stored in 16 per pixel; `data` holds all frames."""
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.Rows = rows
    ds.Columns = columns
    ds.BitsAllocated = 16
    ds.BitsStored = 12
    ds.HighBit = 11
    ds.PixelRepresentation = 0
    if frames > 1:
        ds.NumberOfFrames = frames
    ds.PixelData = data


def write(folder, name, patient, study, series, number):
    sop = series["uid"] + "." + str(number)
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = CT if series["modality"] == "CT" else MR
    meta.MediaStorageSOPInstanceUID = sop
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = meta
    ds.SpecificCharacterSet = "ISO_IR 192"
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = sop
    ds.PatientName = patient["name"]
    ds.PatientID = patient["id"]
    ds.PatientBirthDate = patient["birth"]
    ds.PatientSex = patient["sex"]
    ds.StudyInstanceUID = study["uid"]
    ds.StudyDate = study["date"]
    ds.StudyTime = study["time"]
    ds.StudyDescription = study["description"]
    ds.AccessionNumber = study["accession"]
    ds.StudyID = "1"
    ds.SeriesInstanceUID = series["uid"]
    ds.SeriesDate = study["date"]
    ds.SeriesTime = series["time"]
    if "issuer" in patient:
        ds.IssuerOfPatientID = patient["issuer"]
    if "weight" in patient:
        ds.PatientWeight = patient["weight"]
    ds.SeriesNumber = series["number"]
    ds.SeriesDescription = series["description"]
    ds.Modality = series["modality"]
    ds.InstanceNumber = 1
    monochrome(ds, 2, 2, 1, bytes(8))
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.save_as(os.path.join(folder, name), write_like_original=False)


def page(folder):
    today = datetime.date.today()

    def day(back):
        return (today - datetime.timedelta(days=back)).strftime("%Y%m%d")

    patients = {
        "P1": {"name": "DOE^JOHN", "id": "PACS-P1", "birth": "19700101", "sex": "M"},
        "P2": {"name": "DOE^JOHN", "id": "PACS-P2", "birth": "19800202", "sex": "M"},
        "P3": {"name": "<b>x</b>^EVE", "id": "PACS-P3", "birth": "19900303", "sex": "F"},
        "P4": {"name": "SMITH^ANNA", "id": "PACS-P4", "birth": "19600404", "sex": "F"},
    }
    # (key, patient, date, time, description, modality, series count)
    studies = [
        ("S1", "P1", day(0), "070000", "CT today", "CT", 2),
        ("S2", "P1", day(3), "090000", "MR three days ago", "MR", 2),
        ("S3", "P2", day(1), "080000", "CT yesterday early", "CT", 2),
        ("S4", "P3", "20200115", "100000", "<b>x</b>", "MR", 3),
        ("S5", "P4", day(0), "060000", "MR today", "MR", 2),
        ("S6", "P4", day(1), "150000", "CT yesterday late", "CT", 3),
    ]
    n = 0
    for s, (key, p, date, time, description, modality, count) in enumerate(studies, 1):
        study = {"uid": "%s.%d" % (ROOT, s), "date": date, "time": time, "description": description,
                 "accession": "ACC" + key}
        print(description + "|" + study["uid"])
        for k in range(1, count + 1):
            series = {"uid": "%s.%d.%d" % (ROOT, s, k), "time": "%02d0000" % (k + 10), "number": k,
                      "description": "%s series %d" % (key, k), "modality": modality}
            n += 1
            write(folder, "o%02d.dcm" % n, patients[p], study, series, 1)


def rest(folder):
    patients = [
        {"name": "Doe^John", "id": "12345", "issuer": "HOSP", "weight": "80", "birth": "19700101", "sex": "M"},
        {"name": "Doe^Jane", "id": "REST-2", "birth": "19710101", "sex": "F"},
        {"name": "O'Neil^Ann", "id": "REST-3", "birth": "19720101", "sex": "F"},
        {"name": "Roe^Richard", "id": "REST-4", "birth": "19730101", "sex": "M"},
    ]
    for n, patient in enumerate(patients, 1):
        study = {"uid": "%s.8.%d" % (ROOT, n), "date": "20240131", "time": "100000",
                 "description": "REST study %d" % n, "accession": "R%d" % n}
        series = {"uid": "%s.8.%d.1" % (ROOT, n), "time": "110000", "number": 1, "description": "REST series",
                  "modality": "CT"}
        write(folder, "r%02d.dcm" % n, patient, study, series, 1)


def many(folder, count):
    for s in range(1, count + 1):
        patient = {"name": "BENCH^P%04d" % s, "id": "BENCH-%04d" % s, "birth": "19700101", "sex": "O"}
        study = {"uid": "%s.9.%d" % (ROOT, s), "date": "20240101", "time": "%02d%02d00" % (s // 60 % 24, s % 60),
                 "description": "Bench study %d" % s, "accession": "B%d" % s}
        series = {"uid": "%s.9.%d.1" % (ROOT, s), "time": "120000", "number": 1, "description": "Bench series",
                  "modality": "CT"}
        write(folder, "b%04d.dcm" % s, patient, study, series, 1)


def tiny(folder, name, charset, patient, study, series, sop, extra):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = CT
    meta.MediaStorageSOPInstanceUID = sop
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = meta
    if charset:
        ds.SpecificCharacterSet = charset
    ds.SOPClassUID = CT
    ds.SOPInstanceUID = sop
    ds.PatientName = patient[0]
    ds.PatientID = patient[1]
    ds.StudyInstanceUID = study
    ds.SeriesInstanceUID = series
    ds.Modality = extra.get("modality", "CT")
    ds.StudyDate = extra.get("date", "20240102")
    ds.StudyTime = extra.get("time", "101500")
    if "studydesc" in extra:
        ds.StudyDescription = extra["studydesc"]
    if "seriesdesc" in extra:
        ds.SeriesDescription = extra["seriesdesc"]
    if "accession" in extra:
        ds.AccessionNumber = extra["accession"]
    ds.SeriesNumber = 1
    ds.InstanceNumber = 1
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.save_as(os.path.join(folder, name), write_like_original=False)


def objects(folder, spec):
    import json
    with open(spec) as f:
        entries = json.load(f)
    for o in entries:
        tiny(folder, o["file"], o.get("charset", ""), (o["name"], o["id"]), o["study"], o["series"], o["sop"], o)


def series(folder, count, series_uid, study_uid, name, patient_id):
    for k in range(1, count + 1):
        tiny(folder, "s%06d.dcm" % k, "", (name, patient_id), study_uid, series_uid, "%s.%d" % (series_uid, k), {})

SR = "1.2.840.10008.5.1.4.1.1.88.11"
MULTIFRAME = "1.2.840.10008.5.1.4.1.1.7.3"
VIEWER_PATIENT = {"name": "VIEW^ER", "id": "PACS-V1", "birth": "19750505", "sex": "O"}


def viewer_object(sop_class, study_uid, series_uid, number, series_number, description, modality):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = sop_class
    meta.MediaStorageSOPInstanceUID = series_uid + "." + str(number)
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = meta
    ds.SpecificCharacterSet = "ISO_IR 192"
    ds.SOPClassUID = sop_class
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.PatientName = VIEWER_PATIENT["name"]
    ds.PatientID = VIEWER_PATIENT["id"]
    ds.PatientBirthDate = VIEWER_PATIENT["birth"]
    ds.PatientSex = VIEWER_PATIENT["sex"]
    ds.StudyInstanceUID = study_uid
    ds.StudyDate = "20240615"
    ds.StudyTime = "101500"
    ds.StudyDescription = "Viewer study"
    ds.AccessionNumber = "ACCV1"
    ds.StudyID = "7"
    ds.SeriesInstanceUID = series_uid
    ds.SeriesDate = "20240615"
    ds.SeriesTime = "1016%02d" % series_number
    ds.SeriesNumber = series_number
    ds.SeriesDescription = description
    ds.Modality = modality
    ds.InstanceNumber = number
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    return ds


def pixels(ds, rows, columns, frames, values):
    monochrome(ds, rows, columns, frames, b"".join(int(v).to_bytes(2, "little") for v in values))


def viewer(folder):
    study = ROOT + ".8"
    print(study)
    ct = study + ".1"
    print(ct + "|Viewer CT")
    # Files named in an order unlike the Instance Numbers, so that storing
    # them in name order gives the database another order.
    for name, number in zip("cadeb", (1, 2, 3, 4, 5)):
        ds = viewer_object(CT, study, ct, number, 1, "Viewer CT", "CT")
        pixels(ds, 4, 4, 1, [(number * 100 + i * 150) % 4096 for i in range(16)])
        ds.WindowCenter = [40, 300]
        ds.WindowWidth = [400, 1500]
        ds.RescaleSlope = 1
        ds.RescaleIntercept = 0
        ds.save_as(os.path.join(folder, "v1%s.dcm" % name), write_like_original=False)
    sr = study + ".2"
    print(sr + "|Viewer SR")
    ds = viewer_object(SR, study, sr, 1, 2, "Viewer SR", "SR")
    ds.ValueType = "CONTAINER"
    ds.ContinuityOfContent = "SEPARATE"
    ds.CompletionFlag = "COMPLETE"
    ds.VerificationFlag = "UNVERIFIED"
    ds.save_as(os.path.join(folder, "v2.dcm"), write_like_original=False)
    frames = study + ".3"
    print(frames + "|Viewer frames")
    ds = viewer_object(MULTIFRAME, study, frames, 1, 3, "Viewer frames", "OT")
    pixels(ds, 8, 8, 3, [(f * 1000 + i * 40) % 4096 for f in range(3) for i in range(64)])
    ds.save_as(os.path.join(folder, "v3.dcm"), write_like_original=False)


def viewerbench(folder, count):
    study = ROOT + ".10"
    print(study)
    for k in range(1, count + 1):
        series = "%s.%d" % (study, k)
        for number in (1, 2):
            ds = viewer_object(CT, study, series, number, k, "Bench series %d" % k, "CT")
            pixels(ds, 16, 16, 1, [(number * 7 + i * 13) % 4096 for i in range(256)])
            ds.WindowCenter = [40, 300]
            ds.WindowWidth = [400, 1500]
            ds.save_as(os.path.join(folder, "w%03d_%d.dcm" % (k, number)), write_like_original=False)

WADO = ROOT + ".60"
VIDEO_CLASS = "1.2.840.10008.5.1.4.1.1.77.1.4.1"
PDF_CLASS = "1.2.840.10008.5.1.4.1.1.104.1"
BASIC_SR = "1.2.840.10008.5.1.4.1.1.88.11"
# A one-page PDF, enough for pdf2dcm and for a byte comparison.
PDF = (b"%PDF-1.1\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
       b"2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
       b"3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 100 100]>>endobj\n"
       b"trailer<</Root 1 0 R>>\n%%EOF\n")


def base_dataset(sop_class, sop, series_number, modality, transfer_syntax=ExplicitVRLittleEndian,
                 study_uid=WADO + ".1", patient=("WADO^TEST", "WADO-1")):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = sop_class
    meta.MediaStorageSOPInstanceUID = sop
    meta.TransferSyntaxUID = transfer_syntax
    ds = Dataset()
    ds.file_meta = meta
    ds.SpecificCharacterSet = "ISO_IR 192"
    ds.SOPClassUID = sop_class
    ds.SOPInstanceUID = sop
    ds.PatientName, ds.PatientID = patient
    ds.PatientBirthDate = "19750505"
    ds.PatientSex = "F"
    ds.StudyInstanceUID = study_uid
    ds.StudyDate = "20240202"
    ds.StudyTime = "101010"
    ds.StudyID = "1"
    ds.AccessionNumber = "WADO"
    ds.SeriesInstanceUID = "%s.%d" % (study_uid, series_number)
    ds.SeriesNumber = series_number
    ds.Modality = modality
    ds.InstanceNumber = 1
    return ds


def image_attributes(ds, rows, columns, frames, data):
    monochrome(ds, rows, columns, frames, data)
    ds.WindowCenter = 1024
    ds.WindowWidth = 2048


def save(ds, folder, name, implicit=False):
    ds.is_little_endian = True
    ds.is_implicit_VR = implicit
    ds.save_as(os.path.join(folder, name), write_like_original=False)
    print(name + "|" + ds.SOPInstanceUID)


def ct512(folder, name, sop, series_number=1, study_uid=WADO + ".1", patient=("WADO^TEST", "WADO-1")):
    ds = base_dataset(CT, sop, series_number, "CT", study_uid=study_uid, patient=patient)
    row = b"".join(((x * 8) & 0xFFF).to_bytes(2, "little") for x in range(512))
    image_attributes(ds, 512, 512, 1, row * 512)
    save(ds, folder, name)


def video(folder, name, sop, series_number, codec, fmt, transfer_syntax):
    import subprocess
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "v." + fmt)
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=128x96:rate=25",
                        "-t", "1", "-c:v", codec, "-pix_fmt", "yuv420p", "-f", fmt, out], check=True)
        stream = open(out, "rb").read()
    from pydicom.encaps import encapsulate
    ds = base_dataset(VIDEO_CLASS, sop, series_number, "XC", transfer_syntax)
    ds.SamplesPerPixel = 3
    ds.PhotometricInterpretation = "YBR_PARTIAL_420"
    ds.PlanarConfiguration = 0
    ds.Rows = 96
    ds.Columns = 128
    ds.NumberOfFrames = 25
    ds.FrameTime = 40
    ds.BitsAllocated = 8
    ds.BitsStored = 8
    ds.HighBit = 7
    ds.PixelRepresentation = 0
    ds.PixelData = encapsulate([stream])
    ds["PixelData"].VR = "OB"
    ds["PixelData"].is_undefined_length = True
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.save_as(os.path.join(folder, name), write_like_original=False)
    print(name + "|" + sop)


def code_item(value, scheme, meaning):
    item = Dataset()
    item.CodeValue = value
    item.CodingSchemeDesignator = scheme
    item.CodeMeaning = meaning
    return item


def sr(folder, name, sop, ct_sop):
    ds = base_dataset(BASIC_SR, sop, 8, "SR")
    ds.ValueType = "CONTAINER"
    ds.ContinuityOfContent = "SEPARATE"
    ds.ConceptNameCodeSequence = [code_item("11528-7", "LN", "Radiology Report")]
    text = Dataset()
    text.RelationshipType = "CONTAINS"
    text.ValueType = "TEXT"
    text.ConceptNameCodeSequence = [code_item("121071", "DCM", "Finding")]
    text.TextValue = "<img src=x onerror=alert(1)>"
    num = Dataset()
    num.RelationshipType = "CONTAINS"
    num.ValueType = "NUM"
    num.ConceptNameCodeSequence = [code_item("410668003", "SCT", "Length")]
    measured = Dataset()
    measured.NumericValue = "12.5"
    measured.MeasurementUnitsCodeSequence = [code_item("mm", "UCUM", "millimeter")]
    num.MeasuredValueSequence = [measured]
    image = Dataset()
    image.RelationshipType = "CONTAINS"
    image.ValueType = "IMAGE"
    reference = Dataset()
    reference.ReferencedSOPClassUID = CT
    reference.ReferencedSOPInstanceUID = ct_sop
    image.ReferencedSOPSequence = [reference]
    ds.ContentSequence = [text, num, image]
    ds.CompletionFlag = "COMPLETE"
    ds.VerificationFlag = "UNVERIFIED"
    save(ds, folder, name)


def wado(folder):
    import subprocess
    ct512(folder, "w01-ct512.dcm", WADO + ".1.1.1")
    ds = base_dataset(CT, WADO + ".1.2.1", 2, "CT")
    frames = b"".join(bytes([f * 40, 0]) * (64 * 64) for f in range(4))
    image_attributes(ds, 64, 64, 4, frames)
    save(ds, folder, "w02-multi.dcm")
    video(folder, "w03-h264.dcm", WADO + ".1.3.1", 3, "libx264", "h264", "1.2.840.10008.1.2.4.102")
    video(folder, "w04-mpeg2.dcm", WADO + ".1.4.1", 4, "mpeg2video", "mpeg2video", "1.2.840.10008.1.2.4.100")
    import tempfile
    tmp = tempfile.TemporaryDirectory()
    pdf = os.path.join(tmp.name, "document.pdf")
    open(pdf, "wb").write(PDF)
    subprocess.run(["pdf2dcm", "--title", "WADO document", "--patient-name", "WADO^TEST", "--patient-id", "WADO-1",
                    "--key", "0020,000D=" + WADO + ".1", "--key", "0020,000E=" + WADO + ".1.5",
                    "--key", "0008,0018=" + WADO + ".1.5.1", pdf, os.path.join(folder, "w05-pdf.dcm")],
                   check=True)
    print("w05-pdf.dcm|" + WADO + ".1.5.1")
    ds = base_dataset(PDF_CLASS, WADO + ".1.6.1", 6, "DOC")
    ds.MIMETypeOfEncapsulatedDocument = "text/html"
    ds.DocumentTitle = "pretends to be HTML"
    ds.BurnedInAnnotation = "NO"
    ds.EncapsulatedDocument = b"<script>alert(1)</script>\n"
    save(ds, folder, "w06-html.dcm")
    sr(folder, "w07-sr.dcm", WADO + ".1.8.1", WADO + ".1.1.1")
    # A study of another patient, for the access rules, and a later one whose
    # name holds the CSV separator.
    ct512(folder, "w08-other.dcm", WADO + ".2.1.1", 1, WADO + ".2", ("OTHER^PERSON", "WADO-2"))
    ds = base_dataset(CT, WADO + ".3.1.1", 1, "CT", study_uid=WADO + ".3", patient=("SEMI;COLON^ANN", "WADO-3"))
    ds.StudyDate = "20240303"
    image_attributes(ds, 2, 2, 1, bytes(8))
    save(ds, folder, "w09-semicolon.dcm")


def ct_corpus(folder, count):
    for n in range(1, count + 1):
        ct512(folder, "c%04d.dcm" % n, "%s.9.1.%d" % (WADO, n), 1, WADO + ".9", ("BENCH^WADO", "WADO-B"))


def print_objects(folder):
    sc = "1.2.840.10008.5.1.4.1.1.7"
    ds = base_dataset(sc, WADO + ".20.1.1", 1, "OT", study_uid=WADO + ".20", patient=("RGB^PRINT", "PRINT-RGB"))
    ds.SamplesPerPixel = 3
    ds.PhotometricInterpretation = "RGB"
    ds.PlanarConfiguration = 0
    ds.Rows = 512
    ds.Columns = 512
    ds.BitsAllocated = 8
    ds.BitsStored = 8
    ds.HighBit = 7
    ds.PixelRepresentation = 0
    # A red left half and a blue right half.
    row = b"\xff\x00\x00" * 256 + b"\x00\x00\xff" * 256
    ds.PixelData = row * 512
    save(ds, folder, "p01-rgb.dcm")
    ct512(folder, "p02-hidden.dcm", WADO + ".21.1.1", 1, WADO + ".21", ("HIDDEN^PRINT", "PRINT-HIDDEN"))


OHIF = ROOT + ".90"


def disc_frame(size, radius, ramp):
    """One frame of 16-bit words: a dark disc of `radius` in the middle of a
    ramp of `ramp(x, y)` values, built a row at a time."""
    rows = []
    centre = size // 2
    for y in range(size):
        row = bytearray(b"".join(ramp(x, y).to_bytes(2, "little") for x in range(size)))
        dy = y - centre
        if dy * dy < radius * radius:
            half = int((radius * radius - dy * dy) ** 0.5)
            start, end = max(0, centre - half), min(size, centre + half)
            row[2 * start:2 * end] = (200).to_bytes(2, "little") * (end - start)
        rows.append(bytes(row))
    return b"".join(rows)


def ohif_dataset(sop_class, study, series, number, series_number, modality, description):
    ds = base_dataset(sop_class, "%s.%d" % (series, number), series_number, modality, study_uid=study,
                      patient=("OHIF^VIEW", "OHIF-1"))
    ds.SeriesInstanceUID = series
    ds.SeriesDescription = description
    ds.StudyDescription = description + " study"
    ds.InstanceNumber = number
    ds.FrameOfReferenceUID = series + ".0"
    return ds


def ohif(folder):
    ct_study, mr_study, mf_study = OHIF + ".1", OHIF + ".2", OHIF + ".3"
    ct_series, mr_series, mf_series = ct_study + ".1", mr_study + ".1", mf_study + ".1"
    for number in range(1, 21):
        ds = ohif_dataset(CT, ct_study, ct_series, number, 1, "CT", "OHIF CT")
        ds.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
        ds.ImagePositionPatient = [-128, -128, 2.5 * number]
        ds.SliceThickness = 2.5
        ds.PixelSpacing = [0.5, 0.5]
        ds.RescaleIntercept = 0
        ds.RescaleSlope = 1
        image_attributes(ds, 512, 512, 1, disc_frame(512, 40 + 8 * number, lambda x, y: (x * 8) & 0xFFF))
        save(ds, folder, "o-ct%02d.dcm" % number)
    for number in range(1, 6):
        ds = ohif_dataset(MR, mr_study, mr_series, number, 1, "MR", "OHIF MR")
        ds.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
        ds.ImagePositionPatient = [-128, -128, 5.0 * number]
        ds.SliceThickness = 5
        ds.PixelSpacing = [1, 1]
        image_attributes(ds, 256, 256, 1, disc_frame(256, 20 + 15 * number, lambda x, y: (y * 16) & 0xFFF))
        save(ds, folder, "o-mr%02d.dcm" % number)
    ds = ohif_dataset(MULTIFRAME, mf_study, mf_series, 1, 1, "OT", "OHIF frames")
    frames = 10
    image_attributes(ds, 256, 256, frames,
                     b"".join(disc_frame(256, 12 * (f + 1), lambda x, y: ((x + y) * 8) & 0xFFF) for f in range(frames)))
    save(ds, folder, "o-frames.dcm")
    for kind, study, series in (("ct", ct_study, ct_series), ("mr", mr_study, mr_series),
                                ("frames", mf_study, mf_series)):
        print("%s|%s|%s" % (kind, study, series))


if __name__ == "__main__":
    target = sys.argv[1]
    os.makedirs(target, exist_ok=True)
    if sys.argv[2] == "page":
        page(target)
    elif sys.argv[2] == "rest":
        rest(target)
    elif sys.argv[2] == "wado":
        wado(target)
    elif sys.argv[2] == "ct512":
        ct_corpus(target, int(sys.argv[3]))
    elif sys.argv[2] == "objects":
        objects(target, sys.argv[3])
    elif sys.argv[2] == "series":
        series(target, int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6], sys.argv[7])
    elif sys.argv[2] == "viewer":
        viewer(target)
    elif sys.argv[2] == "viewerbench":
        viewerbench(target, int(sys.argv[3]))
    elif sys.argv[2] == "print":
        print_objects(target)
    elif sys.argv[2] == "ohif":
        ohif(target)
    else:
        many(target, int(sys.argv[3]))
