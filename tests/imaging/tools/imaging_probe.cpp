// imaging_probe FILE [--frame n] [--window] [--set-window C W] [--rows mode] [--colour]
//               [--pnm OUT]
//
// Prints what the image model makes of a DICOM file: its pixel attributes,
// its status, the default window (--window), the rows of a frame as numbers
// (--rows with a GetGreyRow mode, or --colour for colour rows as r,g,b), and
// writes the high bytes of the mode-3 or colour rows as a binary PGM or PPM
// (--pnm), the form DCMTK's dcm2pnm writes; --set-window renders with that
// window instead of the default one.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "dicom/data/DicomRegistries.h"
#include "dicom/data/FileDicomDataset.h"
#include "imaging/DicomImageProcessor.h"

namespace {

int Usage() {
  std::cerr << "usage: imaging_probe FILE [--frame n] [--window] [--set-window C W] [--rows mode] [--colour] "
               "[--pnm OUT]\n";
  return 2;
}

void PrintAttributes(const TDicomImage& image) {
  std::cout << "Rows: " << image.Rows() << "\nColumns: " << image.Columns()
            << "\nNumberOfFrames: " << image.NumberOfFrames()
            << "\nSamplesPerPixel: " << image.SamplesPerPixel()
            << "\nPhotometricInterpretation: " << PhotometricTexts[image.PhotometricInterpretation()]
            << "\nBitsAllocated: " << image.BitsAllocated() << "\nBitsStored: " << image.BitsStored()
            << "\nHighBit: " << image.HighBit() << "\nPixelRepresentation: " << image.PixelRepresentation()
            << "\nPlanarConfiguration: " << image.PlanarConfiguration()
            << "\nRescaleSlope: " << image.ModalityLUT().RescaleSlope
            << "\nRescaleIntercept: " << image.ModalityLUT().RescaleIntercept
            << "\nModalityKind: " << image.ModalityLUT().Kind
            << "\nWindows: " << image.VOILUT().NumberOfWindows
            << "\nVOILUTs: " << image.VOILUT().NumberOfVOILUTs << "\n";
}

void PrintStatus(const TDicomImage& image) {
  std::cout << "Status: " << image.Status() << " " << DicomImageStatusTexts[image.Status()] << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string file = argv[1], pnm;
  int frame = 0, rowMode = -1;
  bool window = false, colour = false, setWindow = false;
  int setCentre = 0, setWidth = 0;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--frame" && i + 1 < argc) {
      frame = std::atoi(argv[++i]);
    } else if (arg == "--window") {
      window = true;
    } else if (arg == "--rows" && i + 1 < argc) {
      rowMode = std::atoi(argv[++i]);
    } else if (arg == "--colour") {
      colour = true;
    } else if (arg == "--set-window" && i + 2 < argc) {
      setCentre = std::atoi(argv[++i]);
      setWidth = std::atoi(argv[++i]);
      setWindow = true;
    } else if (arg == "--pnm" && i + 1 < argc) {
      pnm = argv[++i];
    } else {
      return Usage();
    }
  }
  try {
    CreateDicomRegistries();
    auto dataset = std::make_unique<TFileDicomDataset>();
    {
      TFileStream stream(file, TFileMode::OpenRead);
      dataset->LoadFileFromStream(stream);
    }
    TDicomImage image(dataset.release(), true);
    PrintAttributes(image);
    TDicomImageProcessor processor(image);
    if (setWindow) {
      processor.SetWindowCenter(setCentre);
      processor.SetWindowWidth(setWidth);
    }
    if (window) {
      std::cout << "WindowMode: " << processor.WindowMode() << "\nWindowCenter: " << processor.WindowCenter()
                << "\nWindowWidth: " << processor.WindowWidth() << "\n";
    }
    const int rows = processor.Rows(), columns = processor.Columns();
    std::vector<unsigned char> picture;
    for (int r = 0; r < rows && (rowMode >= 0 || colour || !pnm.empty()); ++r) {
      if (const TColourPixel* row = processor.GetColourRow(frame, r)) {
        if (colour) std::cout << "Row " << r << ":";
        for (int c = 0; c < columns; ++c) {
          if (colour) std::cout << " " << row[c].Red << "," << row[c].Green << "," << row[c].Blue;
          picture.insert(picture.end(), {static_cast<unsigned char>(row[c].Red >> 8),
                                         static_cast<unsigned char>(row[c].Green >> 8),
                                         static_cast<unsigned char>(row[c].Blue >> 8)});
        }
        if (colour) std::cout << "\n";
        continue;
      }
      const std::int32_t* row = processor.GetGreyRow(frame, r, rowMode >= 0 ? rowMode : 3);
      if (!row) break;
      if (rowMode >= 0) {
        std::cout << "Row " << r << ":";
        for (int c = 0; c < columns; ++c) std::cout << " " << row[c];
        std::cout << "\n";
      }
      if (!pnm.empty() && rowMode < 0) {
        for (int c = 0; c < columns; ++c) picture.push_back(static_cast<unsigned char>((row[c] >> 8) & 0xFF));
      }
    }
    if (!pnm.empty()) {
      const bool isColour = processor.GetColourRow(frame, 0) != nullptr;
      std::ofstream out(pnm, std::ios::binary);
      out << (isColour ? "P6" : "P5") << "\n" << columns << " " << rows << "\n255\n";
      out.write(reinterpret_cast<const char*>(picture.data()), static_cast<std::streamsize>(picture.size()));
    }
    PrintStatus(image);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "imaging_probe: " << e.what() << "\n";
    return 1;
  }
}
