# Writes the stored CT object of the study-available mapping test with
# pydicom (an independent DICOM writer): python3 make_ct.py <file>
import sys

from pydicom.dataset import FileDataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian

meta = FileMetaDataset()
meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.2"
meta.MediaStorageSOPInstanceUID = "1.2.826.0.1.3680043.10.1011.3.1.1"
meta.TransferSyntaxUID = ExplicitVRLittleEndian
ds = FileDataset(sys.argv[1], {}, file_meta=meta, preamble=b"\0" * 128)
ds.SOPClassUID = meta.MediaStorageSOPClassUID
ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
ds.PatientName = "Doe^John^Q^Dr"
ds.PatientID = "12345"
ds.IssuerOfPatientID = "HOSP"
ds.PatientBirthDate = "19700501"
# No Patient's Sex: the message says U.
ds.StudyInstanceUID = "1.2.826.0.1.3680043.10.1011.3"
ds.SeriesInstanceUID = "1.2.826.0.1.3680043.10.1011.3.1"
ds.StudyDate = "20240131"
ds.StudyTime = "153000"
ds.AccessionNumber = "ACC1"
ds.Modality = "CT"
ds.StudyDescription = "CT Head"
ds.ReferringPhysicianName = "Smith^Anna"
ds.RequestingPhysician = "Brown^Bob"
ds.save_as(sys.argv[1], write_like_original=False)
