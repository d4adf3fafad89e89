/*
 * Holds fixed registries of DICOM SOP classes, grouped by service, and of modality codes with
 * their descriptions. Each list class fills itself in its constructor: the storage list copies a
 * constant table, the others pass literals to Add, and the modality list keeps its
 * "code=description" lines whole and cuts them on request. Look-ups walk the entries in insertion
 * order and return the first match, so the order of the tables decides which duplicate is found.
 * Results are pointers, references or views into the list that was asked, and must not outlive it.
 */
#include "dicom/data/SOPClasses.h"

#include <iterator>

#include "dicom/data/detail/RegistryIndex.h"

namespace {

// One constant row, copied into a TSOPClass when the storage list is built. The rows are filled by
// position, and the two flags at the end have the same type, so swapping them still compiles:
// true, false means retired and not private, while false, true means private and not retired.
struct TStorageRow {
  const char* uid;
  const char* name;
  TMediaType mediaType;
  bool retired;
  bool isPrivate;
};

// "1.2.840.10008.5.1.4.1.1.88.3" is registered twice, as the standard trial
// class and as a vendor class; look-ups find the first.
constexpr TStorageRow kStorageRows[] = {
    {"1.2.840.10008.5.1.1.29", "Hardcopy Grayscale Image (Retired)", mtImage, true, false},
    {"1.2.840.10008.5.1.1.30", "Hardcopy Color Image Storage SOP Class", mtImage, false, false},
    {"1.2.840.10008.5.1.1.31", "Pull Print Request SOP Class", mtOther, true, false},
    {"1.2.840.10008.5.1.1.32", "Pull Stored Print Management Meta SOP Class", mtOther, true, false},
    {"1.2.840.10008.5.1.4.1.1.1", "Computed Radiography Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.1.1", "Digital X-Ray Image Storage - For Presentation", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.1.1.1", "Digital X-Ray Image Storage - For Processing", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.1.2", "Digital Mammography X-Ray Image Storage - For Presentation", mtImage,
     false, false},
    {"1.2.840.10008.5.1.4.1.1.1.2.1", "Digital Mammography X-Ray Image Storage - For Processing", mtImage,
     false, false},
    {"1.2.840.10008.5.1.4.1.1.1.3", "Digital Intra-oral X-Ray Image Storage - For Presentation", mtImage,
     false, false},
    {"1.2.840.10008.5.1.4.1.1.1.3.1", "Digital Intra-oral X-Ray Image Storage - For Processing", mtImage,
     false, false},
    {"1.2.840.10008.5.1.4.1.1.2", "CT Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.2.1", "Enhanced CT Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.2.2", "Legacy Converted Enhanced CT Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.3", "Ultrasound Multi-frame Image Storage (Retired)", mtImage, true, false},
    {"1.2.840.10008.5.1.4.1.1.3.1", "Ultrasound Multi-frame Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.4", "MR Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.4.1", "Enhanced MR Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.4.2", "MR Spectroscopy Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.4.3", "Enhanced MR Color Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.4.4", "Legacy Converted Enhanced MR Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.5", "Nuclear Medicine Image Storage (Retired)", mtImage, true, false},
    {"1.2.840.10008.5.1.4.1.1.6", "Ultrasound Image Storage (Retired)", mtImage, true, false},
    {"1.2.840.10008.5.1.4.1.1.6.1", "Ultrasound Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.6.2", "Enhanced US Volume", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.7", "Secondary Capture Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.7.1", "Multi-frame Single Bit Secondary", mtVideo, false, false},
    {"1.2.840.10008.5.1.4.1.1.7.2", "Multi-frame Grayscale Byte Secondary Capture Image Storage", mtVideo,
     false, false},
    {"1.2.840.10008.5.1.4.1.1.7.3", "Multi-frame Grayscale Word Secondary Capture Image Storage", mtVideo,
     false, false},
    {"1.2.840.10008.5.1.4.1.1.7.4", "Multi-frame True Color Secondary Capture Image Storage", mtVideo, false,
     false},
    {"1.2.840.10008.5.1.4.1.1.8", "Standalone Overlay Storage (Retired)", mtOther, true, false},
    {"1.2.840.10008.5.1.4.1.1.9", "Standalone Curve Storage (Retired)", mtOther, true, false},
    {"1.2.840.10008.5.1.4.1.1.9.1", "Waveform Storage - Trial (Retired)", mtWaveForm, true, false},
    {"1.2.840.10008.5.1.4.1.1.9.1.1", "12-lead ECG Waveform Storage", mtWaveForm, false, false},
    {"1.2.840.10008.5.1.4.1.1.9.1.2", "General ECG Waveform Storage", mtWaveForm, false, false},
    {"1.2.840.10008.5.1.4.1.1.9.1.3", "Ambulatory ECG Waveform Storage", mtWaveForm, false, false},
    {"1.2.840.10008.5.1.4.1.1.9.2.1", "Hemodynamic Waveform Storage", mtWaveForm, false, false},
    {"1.2.840.10008.5.1.4.1.1.9.3.1", "Cardiac Electrophysiology Waveform Storage", mtWaveForm, false, false},
    {"1.2.840.10008.5.1.4.1.1.9.4.1", "Basic Voice Audio Waveform Storage", mtWaveForm, false, false},
    {"1.2.840.10008.5.1.4.1.1.9.4.2", "General Audio Waveform", mtWaveForm, false, false},
    {"1.2.840.10008.5.1.4.1.1.9.5.1", "Arterial Pulse Waveform", mtWaveForm, false, false},
    {"1.2.840.10008.5.1.4.1.1.9.6.1", "Respiratory Waveform", mtWaveForm, false, false},
    {"1.2.840.10008.5.1.4.1.1.10", "Standalone Modality LUT Storage (Retired)", mtOther, true, false},
    {"1.2.840.10008.5.1.4.1.1.11", "Standalone VOI LUT Storage (Retired)", mtOther, true, false},
    {"1.2.840.10008.5.1.4.1.1.11.1", "Grayscale Softcopy Presentation State Storage SOP Class", mtPresState,
     false, false},
    {"1.2.840.10008.5.1.4.1.1.11.2", "Color Softcopy Presentation State Storage SOP Class", mtPresState,
     false, false},
    {"1.2.840.10008.5.1.4.1.1.11.3", "Pseudo-Color Softcopy Presentation State Storage SOP Class",
     mtPresState, false, false},
    {"1.2.840.10008.5.1.4.1.1.11.4", "Blending Softcopy Presentation State Storage SOP Class", mtPresState,
     false, false},
    {"1.2.840.10008.5.1.4.1.1.11.5", "XA/XRF Grayscale Softcopy Presentation State", mtPresState, false,
     false},
    {"1.2.840.10008.5.1.4.1.1.12.1", "X-Ray Angiographic Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.12.1.1", "Enhanced XA Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.12.2", "X-Ray Radiofluoroscopic Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.12.2.1", "Enhanced XRF Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.12.3", "X-Ray Angiographic Bi-Plane Image Storage (Retired)", mtImage, true,
     false},
    {"1.2.840.10008.5.1.4.1.1.13.1.1", "X-Ray 3D Angiographic Image Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.13.1.2", "X-Ray 3D Craniofacial Image Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.13.1.3", "Breast Tomosynthesis Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.13.1.4", "Breast Projection X-Ray Image Storage - For Presentation", mtImage,
     false, false},
    {"1.2.840.10008.5.1.4.1.1.13.1.5", "Breast Projection X-Ray Image Storage - For Processing", mtImage,
     false, false},
    {"1.2.840.10008.5.1.4.1.1.14.1",
     "Intravascular Optical Coherence Tomography Image Storage - For Presentation", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.14.2",
     "Intravascular Optical Coherence Tomography Image Storage - For Processing", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.20", "Nuclear Medicine Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.30", "Parametric Map Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.66", "Raw Data Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.66.1", "Spatial Registration Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.66.2", "Spatial Fiducials Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.66.3", "Deformable Spatial Registration Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.66.4", "Segmentation Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.66.5", "Surface Segmentation Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.67", "Real World Value Mapping Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.68.1", "Surface Scan Mesh Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.68.2", "Surface Scan Point Cloud Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.77.1", "VL Image Storage - Trial (Retired)", mtImage, true, false},
    {"1.2.840.10008.5.1.4.1.1.77.2", "VL Multi-frame Image Storage - Trial (Retired)", mtImage, true, false},
    {"1.2.840.10008.5.1.4.1.1.77.1.1", "VL Endoscopic Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.77.1.1.1", "Video Endoscopic Image Storage", mtVideo, false, false},
    {"1.2.840.10008.5.1.4.1.1.77.1.2", "VL Microscopic Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.77.1.2.1", "Video Microscopic Image Storage", mtVideo, false, false},
    {"1.2.840.10008.5.1.4.1.1.77.1.3", "VL Slide-Coordinates Microscopic Image Storage", mtImage, false,
     false},
    {"1.2.840.10008.5.1.4.1.1.77.1.4", "VL Photographic Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.77.1.4.1", "Video Photographic Image Storage", mtVideo, false, false},
    {"1.2.840.10008.5.1.4.1.1.77.1.5.1", "Ophthalmic Photography 8 Bit Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.77.1.5.2", "Ophthalmic Photography 16 Bit Image Storage", mtImage, false,
     false},
    {"1.2.840.10008.5.1.4.1.1.77.1.5.3", "Stereometric Relationship Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.77.1.5.4", "Ophthalmic Tomography Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.77.1.6", "VL Whole Slide Microscopy Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.78.1", "Lensometry Measurements Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.78.2", "Autorefraction Measurements Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.78.3", "Keratometry Measurements Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.78.4", "Subjective Refraction Measurements Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.78.5", "Visual Acuity Measurements Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.78.6", "Spectacle Prescription Report Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.78.7", "Ophthalmic Axial Measurements Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.78.8", "Intraocular Lens Calculations Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.79.1", "Macular Grid Thickness and  Volume Report", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.80.1", "Ophthalmic Visual Field Static Perimetry Measurements Storage", mtOther,
     false, false},
    {"1.2.840.10008.5.1.4.1.1.81.1", "Ophthalmic Thickness Map Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.82.1", "Corneal Topography Map Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.88.1", "Text SR Storage - Trial (Retired)", mtSR, true, false},
    {"1.2.840.10008.5.1.4.1.1.88.2", "Audio SR Storage - Trial (Retired)", mtSR, true, false},
    {"1.2.840.10008.5.1.4.1.1.88.3", "Detail SR Storage - Trial (Retired)", mtSR, true, false},
    {"1.2.840.10008.5.1.4.1.1.88.4", "Comprehensive SR Storage - Trial (Retired)", mtSR, true, false},
    {"1.2.840.10008.5.1.4.1.1.88.11", "Basic Text SR Storage", mtSR, false, false},
    {"1.2.840.10008.5.1.4.1.1.88.22", "Enhanced SR Storage", mtSR, false, false},
    {"1.2.840.10008.5.1.4.1.1.88.33", "Comprehensive SR", mtSR, false, false},
    {"1.2.840.10008.5.1.4.1.1.88.34", "Comprehensive 3D SR", mtSR, false, false},
    {"1.2.840.10008.5.1.4.1.1.88.40", "Procedure Log Storage", mtSR, false, false},
    {"1.2.840.10008.5.1.4.1.1.88.50", "Mammography CAD SR Storage", mtSR, false, false},
    {"1.2.840.10008.5.1.4.1.1.88.59", "Key Object Selection Document Storage", mtSR, false, false},
    {"1.2.840.10008.5.1.4.1.1.88.65", "Chest CAD SR Storage", mtSR, false, false},
    {"1.2.840.10008.5.1.4.1.1.88.67", "X-Ray Radiation Dose SR Storage", mtSR, false, false},
    {"1.2.840.10008.5.1.4.1.1.88.68", "Radiopharmaceutical Radiation Dose SR", mtSR, false, false},
    {"1.2.840.10008.5.1.4.1.1.88.69", "Colon CAD SR", mtSR, false, false},
    {"1.2.840.10008.5.1.4.1.1.88.70", "Implantation Plan SR Document Storage", mtSR, false, false},
    {"1.2.840.10008.5.1.4.1.1.104.1", "Encapsulated PDF Storage", mtPDF, false, false},
    {"1.2.840.10008.5.1.4.1.1.104.2", "Encapsulated CDA Storage", mtCDA, false, false},
    {"1.2.840.10008.5.1.4.1.1.128", "Positron Emission Tomography Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.129", "Standalone PET Curve Storage (Retired)", mtOther, true, false},
    {"1.2.840.10008.5.1.4.1.1.130", "Enhanced PET Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.128.1", "Legacy Converted Enhanced PET Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.131", "Basic Structured Display Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.481.1", "RT Image Storage", mtRT, false, false},
    {"1.2.840.10008.5.1.4.1.1.481.2", "RT Dose Storage", mtRT, false, false},
    {"1.2.840.10008.5.1.4.1.1.481.3", "RT Structure Set Storage", mtRT, false, false},
    {"1.2.840.10008.5.1.4.1.1.481.4", "RT Beams Treatment Record Storage", mtRT, false, false},
    {"1.2.840.10008.5.1.4.1.1.481.5", "RT Plan Storage", mtRT, false, false},
    {"1.2.840.10008.5.1.4.1.1.481.6", "RT Brachy Treatment Record Storage", mtRT, false, false},
    {"1.2.840.10008.5.1.4.1.1.481.7", "RT Treatment Summary Record Storage", mtRT, false, false},
    {"1.2.840.10008.5.1.4.1.1.481.8", "RT Ion Plan Storage", mtRT, false, false},
    {"1.2.840.10008.5.1.4.1.1.481.9", "RT Ion Beams Treatment Record Storage", mtRT, false, false},
    {"1.2.840.10008.5.1.4.34.7", "RT Beams Delivery Instruction Storage", mtRT, false, false},
    {"1.2.840.10008.5.1.4.43.1", "Generic Implant Template Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.44.1", "Implant Assembly Template Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.45.1", "Implant Template Group Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.88.3", "Private Acuson Structured Report Detail Storage", mtOther, false, true},
    {"1.2.124.113532.3500.7", "Private Agfa Basic Attribute Presentation State Storage", mtOther, false,
     true},
    {"1.2.40.0.13.1.5.1.4.1.1.104.1", "Private Dcm4che Encapsulated Document Storage", mtOther, false, true},
    {"1.2.40.0.13.1.5.1.4.1.1.2.1", "Private Dcm4che Upgraded CT Image Storage", mtImage, false, true},
    {"1.2.40.0.13.1.5.1.4.1.1.4.1", "Private Dcm4che Upgraded MR Image Storage", mtImage, false, true},
    {"1.2.40.0.13.1.5.1.4.1.1.128.1", "Private Dcm4cheUpgradedPETImageStorage", mtImage, false, true},
    {"1.2.826.0.1.3680043.293.1.0.2", "Private ERAD Practice Builder Report Dictation Storage", mtOther,
     false, true},
    {"1.2.826.0.1.3680043.293.1.0.1", "Private ERAD Practice Builder Report Text Storage", mtOther, false,
     true},
    {"1.2.392.200036.9125.1.1.2", "Private Fuji CR Image Storage", mtImage, false, true},
    {"1.2.840.113619.4.26", "Private GE 3DModel Storage", mtOther, false, true},
    {"1.2.528.1.1001.5.1.1.1", "Private GE Collage Storage", mtOther, false, true},
    {"1.2.840.113619.4.27", "PrivateGE eNTEGRA ProtocolOr NM Genie Storage", mtOther, false, true},
    {"1.2.840.113619.4.30", "Private GE PET Raw Data Storage", mtOther, false, true},
    {"1.2.840.113619.4.5.249", "Private GE RT Plan Storage", mtOther, false, true},
    {"1.3.6.1.4.1.16978.3.1", "Private Medical Insight 3D Softcopy Presentation State Storage", mtOther,
     false, true},
    {"1.3.46.670589.5.0.2.1", "Private Philips 3D Object2 Storage", mtOther, false, true},
    {"1.3.46.670589.5.0.2", "Private Philips 3D Object Storage", mtOther, false, true},
    {"1.3.46.670589.2.5.1.1", "Private Philips 3D Presentation State Storage", mtOther, false, true},
    {"1.3.46.670589.5.0.4", "Private Philips Composite Object Storage", mtOther, false, true},
    {"1.3.46.670589.5.0.9", "Private Philips CT Synthetic Image Storage", mtImage, false, true},
    {"1.3.46.670589.2.4.1.1", "PrivatePhilipsCXImageStorage", mtImage, false, true},
    {"1.3.46.670589.5.0.12", "PrivatePhilipsCXSyntheticImageStorage", mtImage, false, true},
    {"1.2.840.113543.6.6.1.3.10001", "PrivatePhilipsHPLive3D01Storage", mtOther, false, true},
    {"1.2.840.113543.6.6.1.3.10002", "PrivatePhilipsHPLive3D02Storage", mtOther, false, true},
    {"1.3.46.670589.7.8.1618510092", "PrivatePhilipsLiveRunStorage", mtOther, false, true},
    {"1.3.46.670589.5.0.8.1", "PrivatePhilipsMRCardio2Storage", mtOther, false, true},
    {"1.3.46.670589.5.0.11.1", "PrivatePhilipsMRCardioAnalysis2Storage", mtOther, false, true},
    {"1.3.46.670589.5.0.11", "PrivatePhilipsMRCardioAnalysisStorage", mtOther, false, true},
    {"1.3.46.670589.5.0.7", "PrivatePhilipsMRCardioProfileStorage", mtOther, false, true},
    {"1.3.46.670589.5.0.8", "PrivatePhilipsMRCardioStorage", mtOther, false, true},
    {"1.3.46.670589.11.0.0.12.3", "PrivatePhilipsMRColorImageStorage", mtImage, false, true},
    {"1.3.46.670589.11.0.0.12.4", "PrivatePhilipsMRExamcardStorage", mtOther, false, true},
    {"1.3.46.670589.11.0.0.12.2", "PrivatePhilipsMRSeriesDataStorage", mtOther, false, true},
    {"1.3.46.670589.11.0.0.12.1", "PrivatePhilipsMRSpectrumStorage", mtOther, false, true},
    {"1.3.46.670589.5.0.10", "PrivatePhilipsMRSyntheticImageStorage", mtImage, false, true},
    {"1.3.46.670589.5.0.14", "PrivatePhilipsPerfusionImageStorage", mtImage, false, true},
    {"1.3.46.670589.5.0.13", "PrivatePhilipsPerfusionStorage", mtOther, false, true},
    {"1.3.46.670589.7.8.16185100130", "PrivatePhilipsReconstructionStorage", mtOther, false, true},
    {"1.3.46.670589.7.8.16185100129", "PrivatePhilipsRunStorage", mtOther, false, true},
    {"1.3.46.670589.2.3.1.1", "PrivatePhilipsSpecialisedXAStorage", mtOther, false, true},
    {"1.3.46.670589.5.0.3.1", "PrivatePhilipsSurface2Storage", mtOther, false, true},
    {"1.3.46.670589.5.0.3", "PrivatePhilipsSurfaceStorage", mtOther, false, true},
    {"1.3.46.670589.5.0.1.1", "PrivatePhilipsVolume2Storage", mtOther, false, true},
    {"1.3.46.670589.2.11.1.1", "PrivatePhilipsVolumeSetStorage", mtOther, false, true},
    {"1.3.46.670589.5.0.1", "PrivatePhilipsVolumeStorage", mtOther, false, true},
    {"1.3.46.670589.2.8.1.1", "PrivatePhilipsVRMLStorage", mtOther, false, true},
    {"1.3.46.670589.7.8.1618510091", "PrivatePhilipsXRayMFStorage", mtOther, false, true},
    {"1.3.6.1.4.1.5962.301.9", "PrivatePixelMedFloatingPointImageStorage", mtOther, false, true},
    {"1.3.6.1.4.1.5962.301.1", "PrivatePixelMedLegacyConvertedEnhancedCTImageStorage", mtOther, false, true},
    {"1.3.6.1.4.1.5962.301.2", "PrivatePixelMedLegacyConvertedEnhancedMRImageStorage", mtOther, false, true},
    {"1.3.6.1.4.1.5962.301.3", "PrivatePixelMedLegacyConvertedEnhancedPETImageStorage", mtOther, false, true},
    {"2.16.840.1.114033.5.1.4.1.1.130", "PrivatePMODMultiframeImageStorage", mtImage, false, true},
    {"1.3.12.2.1107.5.99.3.11", "PrivateSiemensAXFrameSetsStorage", mtOther, false, true},
    {"1.3.12.2.1107.5.9.1", "PrivateSiemensCSANonImageStorage", mtImage, false, true},
    {"1.3.12.2.1107.5.99.3.10", "PrivateSiemensCTMRVolumeStorage", mtOther, false, true},
    {"1.2.276.0.48.5.1.4.1.1.7", "PrivateTomTecAnnotationStorage", mtOther, false, true},
};

// Each line is a code, '=' and a description, and the accessors cut at the first '=', so a code
// must not contain one. "LP" and "OPR" occur twice, once as current and once as retired; a look-up
// by code finds the earlier, current line, and the retired one can be reached by index alone. The
// lines need no sorting, since IndexOfName compares whole codes: "OPR" may stand before "OP".
constexpr const char* kModalityLines[] = {
    "AR=Autorefraction",
    "AU=Audio",
    "BDUS=Bone Densitometry (ultrasound)",
    "BI=Biomagnetic imaging",
    "BMD=Bone Densitometry (X-Ray)",
    "CR=Computed Radiography",
    "CT=Computed Tomography",
    "DG=Diaphanography",
    "DOC=Document",
    "DSS=Department System Scheduler",
    "DX=Digital Radiography",
    "ECG=Electrocardiography",
    "EPS=Cardiac Electrophysiology",
    "ES=Endoscopy",
    "FILMD=Film Digitizer",
    "GM=General Microscopy",
    "HC=Hard Copy",
    "HD=Hemodynamic Waveform",
    "IO=Intra-Oral Radiography",
    "IOL=Intraocular Lens Data",
    "IVOCT=Intravascular Optical Coherence Tomography",
    "IVUS=Intravascular Ultrasound",
    "KER=Keratometry",
    "KO=Key Object Selection",
    "LEN=Lensometry",
    "LOG=Procedure Logging",
    "LP=Laparoscopy",
    "LS=Laser surface scan",
    "MCD=Media Creation Device",
    "MEDIM=Portable Media Importer Equipment",
    "MG=Mammography",
    "MR=Magnetic Resonance",
    "NM=Nuclear Medicine",
    "OAM=Ophthalmic Axial Measurements",
    "OCT=Optical Coherence Tomography (non-Ophthalmic)",
    "OPM=Ophthalmic Mapping",
    "OPR=OphthalmicRefraction",
    "OP=Ophthalmic Photography",
    "OPT=Ophthalmic Tomography",
    "OPV=Ophthalmic Visual Field",
    "OSS=Optical Surface Scan",
    "OT=Other Modality",
    "PLAN=Plan",
    "PR=Presentation State",
    "PRINT=Hard Copy Print Server",
    "PT=Positron emission tomography (PET)",
    "PX=Panoramic X-Ray",
    "REG=Registration",
    "RESP=Respiratory Waveform",
    "RF=Radio Fluoroscopy",
    "RG=Radiographic imaging (conventional film/screen)",
    "RT=Radiation Therapy Device",
    "RTDOSE=Radiotherapy Dose",
    "RTIMAGE=Radiotherapy Image",
    "RTPLAN=Radiotherapy Plan",
    "RTRECORD=RT Treatment Record",
    "RTSTRUCT=Radiotherapy Structure Set",
    "RWV=Real World Value Map",
    "SEG=Segmentation",
    "SMR=Stereometric Relationship",
    "SM=Slide Microscopy",
    "SRF=Subjective Refraction",
    "SR=SR Document",
    "STAIN=Automated Slide Stainer",
    "TG=Thermography",
    "US=Ultrasound",
    "VA=Visual Acuity",
    "VIDD=Video Tape Digitizer Equipment",
    "WSD=Workstation",
    "XA=X-Ray Angiography",
    "XC=External-camera Photography",
    "AS=Angioscopy (retired)",
    "CD=Color flow Doppler (retired)",
    "CF=Cinefluorography (retired)",
    "CP=Culposcopy (retired)",
    "CS=Cystoscopy (retired)",
    "DD=Duplex Doppler (retired)",
    "DF=Digital fluoroscopy (retired)",
    "DM=Digital microscopy (retired)",
    "DS=Digital Subtraction Angiography (retired)",
    "EC=Echocardiography (retired)",
    "FA=Fluorescein angiography (retired)",
    "FS=Fundoscopy (retired)",
    "LP=Laparoscopy (retired)",
    "MA=Magnetic resonance angiography (retired)",
    "MS=Magnetic resonance spectroscopy (retired)",
    "OPR=Ophthalmic Refraction (retired)",
    "ST=Single-photon emission computed tomography (SPECT) (retired)",
    "VF=Videofluorography (retired)",
};

}  // namespace

// Used for the lists that give just a UID and a name. The entry gets mtNone, a media type no row
// of the storage table uses, and neither flag is set, so false here means "not stated" rather than
// a checked fact about the class.
TSOPClass::TSOPClass(std::string uid, std::string name)
    : TSOPClass(std::move(uid), std::move(name), mtNone, false, false) {}

// The strings are taken by value and moved in, so a caller passing literals or temporaries pays
// for no second copy. Members are initialized in the order in which the class declares them, not
// in the order written here; that is harmless because each initializer reads its own parameter.
TSOPClass::TSOPClass(std::string uid, std::string name, TMediaType mediaType, bool retired, bool isPrivate)
    : IsPrivate(isPrivate),
      Name(std::move(name)),
      UID(std::move(uid)),
      MediaType(mediaType),
      IsRetired(retired) {}

// Destroying the list destroys the entries it owns, and with them the targets of pointers from
// FindSOPClass and references from GetItem.
TSOPClassList::~TSOPClassList() = default;

// Appends an entry without media type or flags. Nothing checks for a UID that is already present:
// a second entry with the same UID is stored, counts in the indexes and is returned by GetItem,
// but FindSOPClass keeps returning the earlier one.
void TSOPClassList::Add(std::string uid, std::string name) {
  items_.push_back(std::make_unique<TSOPClass>(std::move(uid), std::move(name)));
}

// The variant for storage classes, which also states media type and flags. Retired comes before
// isPrivate, as in TStorageRow; both are bool, so the compiler does not notice an exchange.
void TSOPClassList::Add(std::string uid, std::string name, TMediaType mediaType, bool retired,
                        bool isPrivate) {
  // Each entry is its own heap object held by a unique_ptr, so growth of items_ moves the owning
  // pointers but not the objects; a pointer handed out by FindSOPClass survives a later Add.
  items_.push_back(
      std::make_unique<TSOPClass>(std::move(uid), std::move(name), mediaType, retired, isPrivate));
}

// Compares the whole UID byte by byte and returns nullptr when nothing matches, so callers must
// test the result. A UID that is merely the beginning of a registered one does not match, and
// neither does one that still carries the trailing NUL with which DICOM pads odd lengths; such
// padding has to be removed beforehand. The entry stays owned by the list.
const TSOPClass* TSOPClassList::FindSOPClass(std::string_view uid) const noexcept {
  // An empty UID means "none given" and must not match, even if an entry were added with an empty
  // UID.
  if (uid.empty()) return nullptr;
  // The scan is linear and the first hit wins. In the storage list "1.2.840.10008.5.1.4.1.1.88.3"
  // therefore gives the retired trial class with mtSR, not the private class with mtOther further
  // down.
  for (const auto& item : items_) {
    if (item->UID == uid) return item.get();
  }
  return nullptr;
}

// Entries are numbered from 0 in the order in which they were added. With the two print management
// classes, 0 and 1 are valid and 2 goes to the index error.
const TSOPClass& TSOPClassList::GetItem(std::size_t index) const {
  // The access below has no check of its own and relies on RaiseIndexError not returning. As index
  // is unsigned, a negative number passed by a caller arrives as a huge one and fails the same
  // test.
  if (index >= items_.size()) registry::detail::RaiseIndexError(index, items_.size());
  return *items_[index];
}

// Copies the table row by row, so the index of an entry is the position of its row. Inserting a
// row shifts the indexes behind it, and moving one of two rows with the same UID changes what
// FindSOPClass returns.
TStorageSOPClassList::TStorageSOPClassList() {
  for (const auto& row : kStorageRows) {
    // The C strings become std::string here, so uid and name must not be null in a row.
    Add(row.uid, row.name, row.mediaType, row.retired, row.isPrivate);
  }
}

// Indexes 0 to 2 are the patient root classes, 3 to 5 the study root ones and 6 the retrieval
// without bulk data. Within both roots the order is FIND, MOVE, GET, and the last UID component
// runs 1, 2, 3 along with it.
TQueryRetrieveSOPClassList::TQueryRetrieveSOPClassList() {
  Add("1.2.840.10008.5.1.4.1.2.1.1", "Patient Root Query/Retrieve Information Model - FIND");
  Add("1.2.840.10008.5.1.4.1.2.1.2", "Patient Root Query/Retrieve Information Model - MOVE");
  Add("1.2.840.10008.5.1.4.1.2.1.3", "Patient Root Query/Retrieve Information Model - GET");
  Add("1.2.840.10008.5.1.4.1.2.2.1", "Study Root Query/Retrieve Information Model - FIND");
  Add("1.2.840.10008.5.1.4.1.2.2.2", "Study Root Query/Retrieve Information Model - MOVE");
  Add("1.2.840.10008.5.1.4.1.2.2.3", "Study Root Query/Retrieve Information Model - GET");
  // This class has a GET form alone in the list, so the pattern of three entries per model ends
  // before it; code that steps through the list in threes must stop at index 5.
  Add("1.2.840.10008.5.1.4.1.2.5.3", "Composite Instance Retrieve Without Bulk Data - GET");
}

// The three modality classes come first, at indexes 0 to 2, followed by the two general purpose
// ones at 3 and 4.
TProcedureStepSOPClassList::TProcedureStepSOPClassList() {
  Add("1.2.840.10008.3.1.2.3.3", "Modality Performed Procedure Step SOP Class");
  Add("1.2.840.10008.3.1.2.3.4", "Modality Performed Procedure Step Retrieve SOP Class");
  Add("1.2.840.10008.3.1.2.3.5", "Modality Performed Procedure Step Notification SOP Class");
  // The numbering starts at 32.2 because 32.1, the matching worklist query, is registered in
  // TGeneralWorklistManagementServiceSOPClassList; looking up 32.1 in this list gives nullptr.
  Add("1.2.840.10008.5.1.4.32.2", "General Purpose Scheduled Procedure Step SOP Class");
  Add("1.2.840.10008.5.1.4.32.3", "General Purpose Performed Procedure Step SOP Class");
}

TPrintManagementSOPClassList::TPrintManagementSOPClassList() {
  Add("1.2.840.10008.5.1.1.9", "Basic Grayscale Print Management Meta SOP Class");
  Add("1.2.840.10008.5.1.1.18", "Basic Color Print Management Meta SOP Class");
}

// A list with a single entry, so 0 is its one valid index. It is still a list, which lets callers
// search it by UID in the same way as the larger ones.
TStorageCommitmentSOPClassList::TStorageCommitmentSOPClassList() {
  Add("1.2.840.10008.1.20.1", "Storage Commitment Push Model SOP Class");
}

// Holds the FIND class for modality worklists. The UID ends in 31, next to the general purpose
// family under 32, which is kept in two other lists.
TModalityWorklistManagementServiceSOPClassList::TModalityWorklistManagementServiceSOPClassList() {
  Add("1.2.840.10008.5.1.4.31", "Modality Worklist Information Model - FIND");
}

// Holds the query class 32.1 alone. The procedure steps that belong to the same family, 32.2 and
// 32.3, are in TProcedureStepSOPClassList, so code that needs the whole family has to ask both
// lists.
TGeneralWorklistManagementServiceSOPClassList::TGeneralWorklistManagementServiceSOPClassList() {
  Add("1.2.840.10008.5.1.4.32.1", "General Purpose Worklist Information Model - FIND");
}

// The two UIDs end in 40 and 42, so they are not consecutive and the second cannot be derived from
// the first by adding one.
TApplicationEventLoggingSOPClassList::TApplicationEventLoggingSOPClassList() {
  Add("1.2.840.10008.1.40", "Procedural Event Logging SOP Class");
  Add("1.2.840.10008.1.42", "Substance Administration Logging SOP Class");
}

// Here the last UID component is the index plus one: 37.1 is the general query at 0, 37.2 the
// breast imaging one at 1 and 37.3 the cardiac one at 2.
TRelevantPatientInformationQuerySOPClassList::TRelevantPatientInformationQuerySOPClassList() {
  Add("1.2.840.10008.5.1.4.37.1", "General Relevant Patient Information Query");
  Add("1.2.840.10008.5.1.4.37.2", "Breast Imaging Relevant Patient Information Query");
  Add("1.2.840.10008.5.1.4.37.3", "Cardiac Relevant Patient Information Query");
}

// The UID ends in 33, between the worklist families, but belongs to neither of their lists; a
// search there returns nullptr.
TInstanceAvailabilityNotificationSOPClassList::TInstanceAvailabilityNotificationSOPClassList() {
  Add("1.2.840.10008.5.1.4.33", "Instance Availability Notification SOP Class");
}

// The name is display text and is stored exactly as written, including the word "UID" at its end;
// look-ups go by the UID argument, so the wording has no effect on them.
TMediaCreationManagementSOPClassList::TMediaCreationManagementSOPClassList() {
  Add("1.2.840.10008.5.1.1.33", "Media Creation Management SOP Class UID");
}

// Hanging protocols can be stored, yet 38.1 is not a row of the storage table. Code that decides
// whether a UID is a storage class by asking TStorageSOPClassList alone gets nullptr for it and
// has to search this list too.
THangingProtocolStorageSOPClassList::THangingProtocolStorageSOPClassList() {
  Add("1.2.840.10008.5.1.4.38.1", "Hanging Protocol Storage");
}

// The order is FIND, MOVE, GET as in the patient and study root lists, but the last UID component
// runs 2, 3, 4 because 38.1 is the storage class. The operation can therefore not be read from the
// last digit across lists: 2 means MOVE there and FIND here.
THangingProtocolQueryRetrieveSOPClassList::THangingProtocolQueryRetrieveSOPClassList() {
  Add("1.2.840.10008.5.1.4.38.2", "Hanging Protocol Information Model - FIND");
  Add("1.2.840.10008.5.1.4.38.3", "Hanging Protocol Information Model - MOVE");
  Add("1.2.840.10008.5.1.4.38.4", "Hanging Protocol Information Model - GET");
}

// Copies the literals into strings in table order, duplicates included. The views returned by the
// accessors point into these copies, so they stay valid while the list lives and lines_ is left
// unchanged.
TModalityList::TModalityList() : lines_(std::begin(kModalityLines), std::end(kModalityLines)) {}

// Returns the uncut line, such as "CT=Computed Tomography". GetName and GetValueFromIndex fetch
// their line through this method and so share its range check.
const std::string& TModalityList::GetLine(std::size_t index) const {
  if (index >= lines_.size()) registry::detail::RaiseIndexError(index, lines_.size());
  return lines_[index];
}

std::string_view TModalityList::GetName(std::size_t index) const {
  // GetLine returns a reference to the stored string, so the view made from it remains usable
  // after the return; a copy of the line in a local string would leave it dangling.
  std::string_view line = GetLine(index);
  // For "CT=Computed Tomography" find gives 2 and the result is "CT". For a line without '=' find
  // gives npos, and substr then returns the whole line as the name.
  return line.substr(0, line.find('='));
}

// The counterpart of GetName. It is also the way to the description of a duplicate code, because
// it goes by position and not by code: the index of the second "LP" line yields "Laparoscopy
// (retired)".
std::string_view TModalityList::GetValueFromIndex(std::size_t index) const {
  std::string_view line = GetLine(index);
  const auto equals = line.find('=');
  // npos must be handled first: npos + 1 wraps around to 0, and substr(0) would return the whole
  // line as its own description.
  return equals == std::string_view::npos ? std::string_view() : line.substr(equals + 1);
}

// Returns the index of the first line whose code equals the argument, or -1. The comparison is
// case-sensitive and trims nothing, so "ct" and "CT " are not found. An empty code gives -1 as
// well, since no line of the table starts with '='.
int TModalityList::IndexOfName(std::string_view code) const noexcept {
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    std::string_view line = lines_[i];
    // The order of the tests matters: the length test keeps line[code.size()] inside the line. The
    // '=' test makes it a match of the whole code: for "OP" the line "OPM=Ophthalmic Mapping" has
    // 'M' at position 2 and is passed over, while "OP=Ophthalmic Photography" fits.
    if (line.size() > code.size() && line[code.size()] == '=' && line.starts_with(code)) {
      return static_cast<int>(i);
    }
  }
  // A signed result is needed for this value, so callers must test for it before using the index;
  // converted to an unsigned index it would become a huge number.
  return -1;
}

// Looks up the description of a code through IndexOfName and shares its rules on case and
// duplicates: "LP" gives "Laparoscopy", not the retired line. An unknown code gives an empty view
// instead of an error; a caller that must tell it from an empty description should ask
// IndexOfName.
std::string_view TModalityList::GetValue(std::string_view code) const noexcept {
  const int index = IndexOfName(code);
  if (index < 0) return {};
  // No second search for '=' is needed, because a match guarantees it at position code.size(). For
  // "MR" the cut is at 3, which leaves "Magnetic Resonance".
  return std::string_view(lines_[index]).substr(code.size() + 1);
}
