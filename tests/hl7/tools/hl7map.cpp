// Test program of the HL7 mappers, driven by the tests with files that the
// DICOM and HL7 peers read:
//   hl7map to-dicom <worklist|pdf> <mode> <in.er7> <out.dcm> [--base <in.dcm>]
//                   [--mapping <mapping.json>] [--uid <SOP instance UID>]
//     maps an ER7 file into a new template (or into the dataset of an
//     existing Part 10 file) and writes a Part 10 file;
//   hl7map to-er7 <in.dcm> <template.er7> <out.er7>
//     maps a Part 10 file into an ER7 template and writes the ER7 text.
// Exit status 0 on success; 1 with the error on standard error otherwise.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "dicom/data/DicomDatasetDefs.h"
#include "dicom/data/DicomRegistries.h"
#include "dicom/data/FileDicomDataset.h"
#include "hl7/DICOM2HL7Mapper.h"
#include "hl7/DICOM2HL7PDFReportMapper.h"
#include "hl7/HL7DICOMMapper.h"
#include "hl7/HL7DataDic.h"
#include "hl7/HL7Reader.h"
#include "hl7/HL7Writer.h"
#include "host/Log.h"
#include "platform/Stream.h"

namespace {

constexpr const char* kWorklistClassUID = "1.2.840.10008.5.1.4.31";
constexpr const char* kEncapsulatedPDFClassUID = "1.2.840.10008.5.1.4.1.1.104.1";

std::string ReadFile(const std::string& path) {
  TMemoryStream stream;
  stream.LoadFromFile(path);
  return std::string(stream.View());
}

void WriteFile(const std::string& path, std::string_view bytes) {
  TFileStream stream(path, TFileMode::Create);
  stream.Write(bytes.data(), bytes.size());
}

std::unique_ptr<THL7Message> ReadMessage(const std::string& path) {
  auto message = std::make_unique<THL7Message>();
  THL7Reader reader;
  if (reader.Read(ReadFile(path), *message) != THL7Reader::kStatusOK) {
    throw std::runtime_error(path + ": " + reader.ErrorText());
  }
  return message;
}

// Sets a UID attribute the dataset holds without a value.
void FillEmpty(TDicomDataset& dataset, std::uint32_t tag, const std::string& value) {
  TDataElement* element = dataset.FindElement(tag);
  if (element != nullptr && element->GetValueCount() == 0) element->AddString(value);
}

int ToDicom(const std::vector<std::string>& args) {
  if (args.size() < 4) throw std::runtime_error("to-dicom needs a template, a mode, an input and an output");
  const std::string& kind = args[0];
  const int mode = std::stoi(args[1]);
  std::string base, mapping, uid = "1.2.826.0.1.3680043.10.1011.1";
  for (std::size_t i = 4; i + 1 < args.size(); i += 2) {
    if (args[i] == "--base") base = args[i + 1];
    if (args[i] == "--mapping") mapping = args[i + 1];
    if (args[i] == "--uid") uid = args[i + 1];
  }

  auto file = std::make_unique<TFileDicomDataset>();
  if (!base.empty()) {
    TFileStream stream(base, TFileMode::OpenRead);
    file->LoadFileFromStream(stream);
  } else {
    std::unique_ptr<TDicomDataset> blank;
    if (kind == "pdf") {
      blank = std::make_unique<TEncapsulatedPDFDataset>();
    } else {
      blank = std::make_unique<TModalityWorklistBrokerDataset>();
    }
    // The template's order is kept: mappers see attributes as the server's
    // datasets hold them.
    file->SetSorted(false);
    while (blank->GetCount() > 0) file->AddElement(blank->ExtractElement(&blank->GetElement(0)));
  }

  const std::unique_ptr<THL7Message> message = ReadMessage(args[2]);
  bool mapped = false;
  if (kind == "pdf") {
    THL7ToDICOMPDFReportMapper mapper;
    mapped = mapper.Map(*message, *file, mode);
  } else {
    THL7ToDICOMMapper mapper;
    if (!mapping.empty()) mapper.LoadFromJSON(ReadFile(mapping));
    mapped = mapper.Map(*message, *file, mode);
  }
  if (!mapped) std::fprintf(stderr, "Nothing was mapped.\n");

  const std::string classUID = kind == "pdf" ? kEncapsulatedPDFClassUID : kWorklistClassUID;
  FillEmpty(*file, 0x00080016, classUID);
  FillEmpty(*file, 0x00080018, uid);
  file->SetSorted(true);
  // Written in tag order, as a Part 10 file must be.
  auto sorted = std::make_unique<TFileDicomDataset>();
  while (file->GetCount() > 0) sorted->AddElement(file->ExtractElement(&file->GetElement(0)));
  TFileStream out(args[3], TFileMode::Create);
  sorted->SaveFileToStreamAs(out, classUID, uid, TExplicitVRLittleEndian);
  return 0;
}

int ToEr7(const std::vector<std::string>& args) {
  if (args.size() < 3) throw std::runtime_error("to-er7 needs a DICOM file, a template and an output");
  TFileDicomDataset dataset;
  {
    TFileStream stream(args[0], TFileMode::OpenRead);
    dataset.LoadFileFromStream(stream);
  }
  const std::unique_ptr<THL7Message> message = ReadMessage(args[1]);
  if (!DICOMToHL7Mapper().Map(dataset, *message)) throw std::runtime_error("Nothing was mapped.");
  THL7Writer writer;
  std::string text;
  if (writer.Write(*message, text) != THL7Writer::kStatusOK) throw std::runtime_error(writer.ErrorText());
  WriteFile(args[2], text);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: hl7map to-dicom|to-er7 ...\n");
    return 1;
  }
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  try {
    CreateGlobalLog();
    CreateDicomRegistries();
    CreateHL7Dictionaries();
    CreateHL7ToDICOMMappers();
    CreateDICOMToHL7Mapper();
    int rc = 1;
    if (command == "to-dicom") {
      rc = ToDicom(args);
    } else if (command == "to-er7") {
      rc = ToEr7(args);
    } else {
      std::fprintf(stderr, "unknown command %s\n", command.c_str());
    }
    DestroyDICOMToHL7Mapper();
    DestroyHL7ToDICOMMappers();
    return rc;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
