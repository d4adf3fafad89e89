#!/usr/bin/python3
"""Writes the video fixtures of the video tests into FOLDER with Debian's
ffmpeg and pydicom: make_video_fixtures.py FOLDER NAME...

  small   320x240, 25 fps, 4 s H.264 (v320.h264, v320.mp4, v320.dcm)
  large   1920x1080, 25 fps, 200 frames H.264 (v1080.h264, v1080.mp4,
          v1080.dcm: above 1 GiB by its attributes)
  claimed 320x240, 25 fps, 200 frames H.264 (v320c.h264, v320c.mp4,
          v320c.dcm: 5,000 frames and so above 1 GiB by its attributes)
  jpeg    a JPEG-baseline single frame (jpeg.dcm)
  images  image0001.jpg .. image0025.jpg in FOLDER/images
  plain   an explicit VR little endian single frame (plain.dcm)
  native:R:C  an explicit VR little endian 8-bit grey frame of R rows and C
          columns (native_RxC.dcm)

Video objects are Video Photographic Image Storage, syntax
1.2.840.10008.1.2.4.102, their stream one fragment of encapsulated pixel
data."""
import os
import subprocess
import sys

from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.encaps import encapsulate
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

VIDEO_PHOTO = "1.2.840.10008.5.1.4.1.1.77.1.4.1"
SC = "1.2.840.10008.5.1.4.1.1.7"
H264 = "1.2.840.10008.1.2.4.102"
JPEG_BASELINE = "1.2.840.10008.1.2.4.50"


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-y", "-loglevel", "error", *args], check=True)


def write(path, sop, syntax, rows, cols, pixel_bytes, encapsulated, frames=None, spp=3,
          pi="YBR_PARTIAL_420", frame_time=None):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = sop
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = syntax
    ds = Dataset()
    ds.file_meta = meta
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.SOPClassUID = sop
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.StudyInstanceUID = generate_uid()
    ds.SeriesInstanceUID = generate_uid()
    ds.PatientName = "Video^Test"
    ds.PatientID = "VID1"
    ds.Modality = "XC"
    ds.SamplesPerPixel = spp
    ds.PhotometricInterpretation = pi
    if spp == 3:
        ds.PlanarConfiguration = 0
    ds.Rows = rows
    ds.Columns = cols
    ds.BitsAllocated = 8
    ds.BitsStored = 8
    ds.HighBit = 7
    ds.PixelRepresentation = 0
    if frames is not None:
        ds.NumberOfFrames = frames
    if frame_time is not None:
        ds.FrameTime = frame_time
    ds.PixelData = encapsulate([pixel_bytes]) if encapsulated else pixel_bytes
    if encapsulated:
        ds["PixelData"].VR = "OB"
        ds["PixelData"].is_undefined_length = True
    ds.save_as(path, write_like_original=False)


def video(folder, stem, size, seconds, frames):
    h264 = os.path.join(folder, stem + ".h264")
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=%s:rate=25" % size, "-t", str(seconds), "-c:v", "libx264",
           "-pix_fmt", "yuv420p", "-f", "h264", h264)
    # The same stream in MP4, as the cache writes it, for reference frames.
    ffmpeg("-r", "25", "-i", h264, "-c", "copy", os.path.join(folder, stem + ".mp4"))
    cols, rows = (int(v) for v in size.split("x"))
    with open(h264, "rb") as f:
        stream = f.read()
    write(os.path.join(folder, stem + ".dcm"), VIDEO_PHOTO, H264, rows, cols, stream, True, frames=frames,
          frame_time="40")


def main():
    folder = sys.argv[1]
    for name in sys.argv[2:]:
        if name == "small":
            video(folder, "v320", "320x240", 4, 100)
        elif name == "large":
            video(folder, "v1080", "1920x1080", 8, 200)
        elif name == "claimed":
            video(folder, "v320c", "320x240", 8, 5000)
        elif name == "jpeg":
            jpg = os.path.join(folder, "frame.jpg")
            ffmpeg("-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1", jpg)
            with open(jpg, "rb") as f:
                write(os.path.join(folder, "jpeg.dcm"), SC, JPEG_BASELINE, 48, 64, f.read(), True,
                      pi="YBR_FULL_422")
        elif name == "images":
            images = os.path.join(folder, "images")
            os.makedirs(images, exist_ok=True)
            ffmpeg("-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-frames:v", "25",
                   os.path.join(images, "image%04d.jpg"))
        elif name == "plain":
            write(os.path.join(folder, "plain.dcm"), SC, ExplicitVRLittleEndian, 4, 4, bytes(range(16)), False,
                  spp=1, pi="MONOCHROME2")
        elif name.startswith("native:"):
            rows, cols = (int(v) for v in name.split(":")[1:])
            write(os.path.join(folder, "native_%dx%d.dcm" % (rows, cols)), SC, ExplicitVRLittleEndian, rows, cols,
                  bytes(rows * cols), False, spp=1, pi="MONOCHROME2")
        else:
            sys.exit("unknown fixture " + name)


if __name__ == "__main__":
    main()
