// imaging_probe FILE [--frame n] [--window] [--set-window C W] [--rows mode] [--colour]
//               [--pnm OUT]
// imaging_probe FILE OUTPUT [--frame n] [--win C W] [--region L,T,R,B] [--size COLS ROWS]
//               [--overlays] [--anno KEY=TEXT...] [--anno-mode 1|2] [--font-folder DIR]
//   OUTPUT: --jpeg | --png | --dicom | --raw allword|allfirsthi|lo|hi | --header | --histogram
//
// Prints what the image model makes of a DICOM file: its pixel attributes,
// its status, the default window (--window), the rows of a frame as numbers
// (--rows with a GetGreyRow mode, or --colour for colour rows as r,g,b), and
// writes the high bytes of the mode-3 or colour rows as a binary PGM or PPM
// (--pnm), the form DCMTK's dcm2pnm writes; --set-window renders with that
// window instead of the default one.
//
// With an OUTPUT the frame (n counts from 0 here too) goes through the
// canvas renderer and the stream is written to standard output; --win,
// --region, --size, --overlays and the --anno options are its settings.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "dicom/data/DicomRegistries.h"
#include "dicom/data/FileDicomDataset.h"
#include "imaging/DicomImageProcessor.h"
#include "imaging/FPImageConverter.h"

namespace {

// Answers exit code 2, which sets a wrong command line apart from a failure while working (1).
int Usage() {
  std::cerr << "usage: imaging_probe FILE [--frame n] [--window] [--set-window C W] [--rows mode] [--colour] "
               "[--pnm OUT]\n"
               "       imaging_probe FILE --jpeg|--png|--dicom|--raw SEL|--header|--histogram [--frame n] "
               "[--win C W] [--region L,T,R,B] [--size COLS ROWS] [--overlays] [--anno KEY=TEXT...] "
               "[--anno-mode 1|2] [--font-folder DIR]\n";
  return 2;
}

// The settings of a converter output.
struct TOutputRequest {
  std::string kind;  // empty: no converter output
  TRawByteSelector selector = rbsAllWord;
  // Separate flags record whether an option was given, because 0 is a possible value for the
  // numbers that go with it, such as a window centre.
  bool window = false;
  int centre = 0, width = 0;
  bool region = false;
  TFloatRect rect;
  bool size = false;
  int columns = 0, rows = 0;
  bool overlays = false;
  std::vector<std::string> annotations;
  int annotationMode = 0;
  std::string fontFolder;
};

// Compares the whole word and minds the case. For an unknown word the selector keeps its value and
// the answer is false, which the caller turns into the usage text.
bool ParseSelector(const std::string& text, TRawByteSelector& selector) {
  const std::pair<const char*, TRawByteSelector> names[] = {
      {"allword", rbsAllWord}, {"allfirsthi", rbsAllFirstHi}, {"lo", rbsLo}, {"hi", rbsHi}};
  for (const auto& [name, value] : names) {
    if (text == name) {
      selector = value;
      return true;
    }
  }
  return false;
}

int WriteOutput(TDicomImage& image, int frame, TOutputRequest& request) {
  TFPImageConverter converter(image);
  // The converter counts frames from 1, the command line from 0: "--frame 0" becomes frame 1.
  converter.SetFrameNumber(frame + 1);
  // Without --win the setters aren't called at all, so the converter keeps its own window; region
  // and size work the same way.
  if (request.window) {
    converter.SetWindowCenter(request.centre);
    converter.SetWindowWidth(request.width);
  }
  // Passes a pointer into the request, which belongs to main and outlives the converter.
  if (request.region) converter.SetRegion(&request.rect);
  if (request.size) {
    converter.SetColumns(request.columns);
    converter.SetRows(request.rows);
  }
  converter.SetEmbedOverlays(request.overlays);
  for (const std::string& line : request.annotations) converter.AddAnnotation(line);
  converter.SetShowAnnotations(request.annotationMode);
  if (!request.fontFolder.empty()) converter.SetFontFolder(request.fontFolder);
  std::unique_ptr<TMemoryStream> stream;
  if (request.kind == "jpeg") {
    stream = converter.GetJPEGStream(90);
  } else if (request.kind == "png") {
    stream = converter.GetPNGStream();
  } else if (request.kind == "dicom") {
    stream = converter.GetDicomStream();
  } else if (request.kind == "raw") {
    stream = converter.GetRawStream(request.selector);
  } else if (request.kind == "header") {
    stream = converter.GetHeaderStream();
  } else {
    // Only "histogram" is left here, since main sets no other kinds than those named above.
    stream = converter.GetHistogramJPEGStream();
  }
  const auto bytes = stream->View();
  std::cout.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::cout.flush();
  // Flushed first, so that a full disk or a closed pipe has already marked the stream as failed
  // when it is tested. Such an output ends with exit code 1.
  return std::cout ? 0 : 1;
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
  // Prints the number as well as the text, which is looked up with the status as index.
  std::cout << "Status: " << image.Status() << " " << DicomImageStatusTexts[image.Status()] << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string file = argv[1], pnm;
  // Row modes start at 0, so -1 stands for "no --rows given".
  int frame = 0, rowMode = -1;
  bool window = false, colour = false, setWindow = false;
  int setCentre = 0, setWidth = 0;
  TOutputRequest request;
  // Each option with values checks that enough arguments follow. If they don't, its branch is
  // passed over and the argument ends in the last else, as an unknown one does, with the usage
  // text. The values are consumed by ++i inside the branches.
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--jpeg" || arg == "--png" || arg == "--dicom" || arg == "--header" || arg == "--histogram") {
      // Cuts off the two dashes, so "--jpeg" becomes the kind "jpeg". If several outputs are
      // given, the last one wins.
      request.kind = arg.substr(2);
    } else if (arg == "--raw" && i + 1 < argc) {
      request.kind = "raw";
      if (!ParseSelector(argv[++i], request.selector)) return Usage();
    } else if (arg == "--win" && i + 2 < argc) {
      request.window = true;
      // atoi answers 0 for text that isn't a number, so such a value isn't reported as a usage
      // error.
      request.centre = std::atoi(argv[++i]);
      request.width = std::atoi(argv[++i]);
    } else if (arg == "--region" && i + 1 < argc) {
      // All four numbers must be read, or the region is refused: "10,20,30" gives 3 and leads to
      // the usage text.
      request.region = std::sscanf(argv[++i], "%lf,%lf,%lf,%lf", &request.rect.Left, &request.rect.Top,
                                   &request.rect.Right, &request.rect.Bottom) == 4;
      if (!request.region) return Usage();
    } else if (arg == "--size" && i + 2 < argc) {
      request.size = true;
      request.columns = std::atoi(argv[++i]);
      request.rows = std::atoi(argv[++i]);
    } else if (arg == "--overlays") {
      request.overlays = true;
    } else if (arg == "--anno") {
      // Takes arguments up to the next one that begins with two dashes, so "--anno A=1 B=2
      // --overlays" gives two annotations. A text that itself begins with "--" can't be passed
      // this way.
      while (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0)
        request.annotations.push_back(argv[++i]);
    } else if (arg == "--anno-mode" && i + 1 < argc) {
      request.annotationMode = std::atoi(argv[++i]);
    } else if (arg == "--font-folder" && i + 1 < argc) {
      request.fontFolder = argv[++i];
    } else if (arg == "--frame" && i + 1 < argc) {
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
      // The block closes the file as soon as the dataset is loaded.
      TFileStream stream(file, TFileMode::OpenRead);
      dataset->LoadFileFromStream(stream);
    }
    TDicomImage image(std::move(dataset));
    // Leaves before anything is printed: the attributes would otherwise be mixed into the binary
    // stream on standard output. The options for rows, PNM and --set-window have no effect on this
    // path.
    if (!request.kind.empty()) return WriteOutput(image, frame, request);
    PrintAttributes(image);
    TDicomImageProcessor processor(image);
    // Done before the window is printed and before rows are fetched, so both use the window that
    // was set.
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
    // The condition on the options is part of the loop, so without --rows, --colour or --pnm no
    // row is fetched.
    for (int r = 0; r < rows && (rowMode >= 0 || colour || !pnm.empty()); ++r) {
      // A null colour row means that the image is to be read as grey, and the code below the block
      // takes over.
      if (const TColourPixel* row = processor.GetColourRow(frame, r)) {
        if (colour) std::cout << "Row " << r << ":";
        for (int c = 0; c < columns; ++c) {
          if (colour) std::cout << " " << row[c].Red << "," << row[c].Green << "," << row[c].Blue;
          // Keeps the high byte of each 16-bit component: 65280 becomes 255 and 32768 becomes 128.
          picture.insert(picture.end(), {static_cast<unsigned char>(row[c].Red >> 8),
                                         static_cast<unsigned char>(row[c].Green >> 8),
                                         static_cast<unsigned char>(row[c].Blue >> 8)});
        }
        if (colour) std::cout << "\n";
        continue;
      }
      // Without --rows the grey values are fetched in mode 3, the one whose high bytes make up the
      // picture.
      const std::int32_t* row = processor.GetGreyRow(frame, r, rowMode >= 0 ? rowMode : 3);
      // No grey row either: there is nothing to read for this frame, so the loop ends and the
      // status below is still printed.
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
      // Decides between the two binary forms: P6 has three bytes per pixel, P5 has one. It has to
      // agree with the branch that filled the picture above.
      const bool isColour = processor.GetColourRow(frame, 0) != nullptr;
      std::ofstream out(pnm, std::ios::binary);
      // The header is text: the type, columns before rows, and the highest value 255. Exactly one
      // newline may follow it, as the pixels begin right after.
      out << (isColour ? "P6" : "P5") << "\n" << columns << " " << rows << "\n255\n";
      out.write(reinterpret_cast<const char*>(picture.data()), static_cast<std::streamsize>(picture.size()));
    }
    // Asked for last, so that a status set while the rows were read is the one shown.
    PrintStatus(image);
    return 0;
  } catch (const std::exception& e) {
    // Errors go to the error stream, so that they don't mix with attributes or rows already
    // printed.
    std::cerr << "imaging_probe: " << e.what() << "\n";
    return 1;
  }
}
