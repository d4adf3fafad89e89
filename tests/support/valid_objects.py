#!/usr/bin/python3
"""Writes small objects that an independent validator (dciodvfy) finds no
Error in, for the tests that check the objects the server writes.

  valid_objects.py <folder> <spec.json>
      one object per entry of the JSON list, each with:
        "file"       file name in the folder
        "kind"       "ct" (a CT image) or "sc" (a secondary capture)
        "name"       Patient's Name, as a Unicode text
        "id"         Patient ID
        "study"      Study Instance UID
        "series"     Series Instance UID
        "sop"        SOP Instance UID
      and optionally:
        "issuer"     Issuer of Patient ID
        "charset"    Specific Character Set ("ISO_IR 192" by default)
        "date", "time"  Study Date and Time (20240115, 101500 by default)
        "number"     Instance Number (1 by default)
        "syntax"     "explicit" (Explicit VR Little Endian, the default) or
                     "implicit" (Implicit VR Little Endian)
        "identifying"  true: the patient-identifying attributes a
                       hospital's objects carry besides name and ID (mother's
                       birth name, issuer and qualifiers, other IDs and
                       names, address, telephone, military rank, allergies
                       and the like), each holding text that names the
                       patient ("<id>-..." or the name)
        "private"    true: a vendor's private block (creator "VENDORX")
                     holding the patient's name and ID, as some
                     modalities write them

Never part of the product.
"""
import json
import os
import sys

from pydicom.dataset import Dataset, FileDataset, FileMetaDataset
from pydicom.sequence import Sequence
from pydicom.uid import ExplicitVRLittleEndian, ImplicitVRLittleEndian

CT = "1.2.840.10008.5.1.4.1.1.2"
SC = "1.2.840.10008.5.1.4.1.1.7"


def identifying(ds, entry):
    pid = entry["id"]
    ds.IssuerOfPatientID = pid + "-ISSUER"
    qualifiers = Dataset()
    qualifiers.UniversalEntityID = pid + "-UNIVERSAL"
    qualifiers.UniversalEntityIDType = "ISO"
    ds.IssuerOfPatientIDQualifiersSequence = Sequence([qualifiers])
    other = Dataset()
    other.PatientID = pid + "-OTHER"
    other.IssuerOfPatientID = pid + "-OTHERISSUER"
    other.TypeOfPatientID = "TEXT"
    ds.OtherPatientIDsSequence = Sequence([other])
    ds.OtherPatientIDs = pid + "-OLD"
    ds.OtherPatientNames = pid + "-Othername^Anna"
    ds.PatientBirthName = pid + "-Birthname^Anna"
    ds.PatientMotherBirthName = pid + "-Mothername^Berta"
    ds.PatientAddress = pid + "-Street 1, Town"
    ds.PatientTelephoneNumbers = pid + "-555"
    ds.MilitaryRank = pid + "-RANK"
    ds.BranchOfService = pid + "-BRANCH"
    ds.MedicalAlerts = pid + "-ALERT"
    ds.Allergies = pid + "-ALLERGY"
    ds.CountryOfResidence = pid + "-COUNTRY"
    ds.RegionOfResidence = pid + "-REGION"
    ds.EthnicGroup = pid + "-ETH"
    ds.Occupation = pid + "-JOB"
    ds.PatientComments = pid + "-COMMENT"
    ds.AdditionalPatientHistory = pid + "-HISTORY"
    ds.PatientAge = "054Y"
    ds.PatientSize = "1.8"
    ds.PatientWeight = "80"
    ds.InstitutionName = pid + "-HOSPITAL"
    ds.InstitutionAddress = pid + "-HOSPITALSTREET"
    ds.OperatorsName = pid + "-Operator^Olga"
    ds.PerformingPhysicianName = pid + "-Performer^Paul"
    ds.PhysiciansOfRecord = pid + "-Record^Rita"
    ds.NameOfPhysiciansReadingStudy = pid + "-Reader^Rolf"
    ds.RequestingPhysician = pid + "-Requester^Rosa"
    ds.StudyDescription = pid + "-STUDYTEXT"
    ds.SeriesDescription = pid + "-SERIESTEXT"
    ds.StationName = pid + "-STATION"
    ds.DeviceSerialNumber = pid + "-SERIAL"
    ds.ImageComments = pid + "-IMAGETEXT"


def write(folder, entry):
    kind = entry.get("kind", "ct")
    charset = entry.get("charset", "ISO_IR 192")
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = CT if kind == "ct" else SC
    meta.MediaStorageSOPInstanceUID = entry["sop"]
    implicit = entry.get("syntax", "explicit") == "implicit"
    meta.TransferSyntaxUID = ImplicitVRLittleEndian if implicit else ExplicitVRLittleEndian
    path = os.path.join(folder, entry["file"])
    ds = FileDataset(path, {}, file_meta=meta, preamble=b"\0" * 128)
    ds.is_little_endian = True
    ds.is_implicit_VR = implicit
    ds.SpecificCharacterSet = charset
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = entry["sop"]
    ds.PatientName = entry["name"]
    ds.PatientID = entry["id"]
    if "issuer" in entry:
        ds.IssuerOfPatientID = entry["issuer"]
    ds.PatientBirthDate = "19700501"
    ds.PatientSex = "F"
    ds.StudyInstanceUID = entry["study"]
    ds.StudyDate = entry.get("date", "20240115")
    ds.StudyTime = entry.get("time", "101500")
    ds.ReferringPhysicianName = entry["id"] + "-Referrer^Rudi"
    ds.StudyID = entry["id"][-6:] + "S"
    ds.AccessionNumber = entry["id"][-6:] + "A"
    ds.SeriesInstanceUID = entry["series"]
    ds.SeriesNumber = 1
    ds.InstanceNumber = entry.get("number", 1)
    ds.Manufacturer = "ACME"
    ds.ContentDate = ds.StudyDate
    ds.ContentTime = ds.StudyTime
    ds.PatientOrientation = ""
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.Rows = 4
    ds.Columns = 4
    ds.BitsAllocated = 16
    ds.BitsStored = 12
    ds.HighBit = 11
    ds.PixelRepresentation = 0
    ds.PixelData = bytes(range(32))
    ds.Laterality = ""
    if kind == "ct":
        ds.Modality = "CT"
        ds.PatientPosition = "HFS"
        ds.FrameOfReferenceUID = entry["study"] + ".9"
        ds.PositionReferenceIndicator = ""
        ds.PixelSpacing = [1, 1]
        ds.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
        ds.ImagePositionPatient = [0, 0, 0]
        ds.SliceThickness = 1
        ds.ImageType = ["ORIGINAL", "PRIMARY", "AXIAL"]
        ds.RescaleIntercept = 0
        ds.RescaleSlope = 1
        ds.RescaleType = "HU"
        ds.KVP = 120
        ds.AcquisitionNumber = 1
    else:
        ds.Modality = "OT"
        ds.ConversionType = "WSD"
    if entry.get("identifying"):
        identifying(ds, entry)
    if entry.get("private"):
        ds.private_block(0x0009, "VENDORX", create=True).add_new(0x01, "LO", entry["name"])
        ds.add_new(0x00091002, "LO", entry["id"])
    ds.save_as(path, write_like_original=False)


def main():
    folder, spec = sys.argv[1], sys.argv[2]
    with open(spec, encoding="utf-8") as f:
        for entry in json.load(f):
            write(folder, entry)


if __name__ == "__main__":
    main()
