// Reading and writing datasets from memory: our classes against DCMTK's
// dcmdata in the same run. The corpus is made at start: a 512x512 16-bit CT
// with a realistic header, a multi-frame of a few hundred frames and a
// structured report with deeply nested content sequences, each in explicit
// and implicit VR little endian, as Part 10 files. Our side starts reading
// after the meta header; DCMTK reads the whole file.
//
// The same objects are also read and written whole as Part 10 files
// (TFileDicomDataset against DcmFileFormat), and a Latin-1 CT header is
// converted to UTF-8, as the storing path does with every object.
//
// At the end the program prints, per object and syntax, DCMTK's time over
// ours: reading should reach 1.5 or more, writing 1.0 or more. A full read
// is compared with DCMTK reading from a buffer (which loads every value); a
// lazy read with DCMTK reading a file in memory, which defers values above
// 4 KiB. Both sides copy the bulk data of a full read, so for the
// multi-frame that row measures memory bandwidth more than parsing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dicom/data/CharacterSets.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/data/DicomRegistries.h"
#include "dicom/data/FileDicomDataset.h"

#ifdef VR_BENCH_DCMTK
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcxfer.h>
#endif

namespace {

// One benchmark input: a whole file in memory and the offset at which its dataset begins, so that
// the same bytes serve both the dataset and the whole-file runs.
struct TObject {
  std::string name;
  TTransferSyntax ts;
  std::string file;       // Part 10 file
  std::size_t dataStart;  // first byte after the meta header
};

// The registered benchmarks keep pointers to these elements, so the vector must not grow once main
// has begun to register them.
std::vector<TObject>& Corpus() {
  static std::vector<TObject> corpus;
  return corpus;
}

// A tag for which no element is made is left out without an error.
void Add(TDicomDataset& d, std::uint32_t tag, const std::string& value) {
  TDataElement* e = d.AddNewElement(tag);
  if (e) e->AddString(value);
}
void AddInt(TDicomDataset& d, std::uint32_t tag, std::int64_t value) {
  d.AddNewElement(tag)->AddInteger(value);
}
// All values go into one element: {40, 400} makes a single element with two values.
void AddFloat(TDicomDataset& d, std::uint32_t tag, std::initializer_list<double> values) {
  TDataElement* e = d.AddNewElement(tag);
  for (double v : values) e->AddFloat(v);
}

// Makes one item of a code sequence: code value, coding scheme and meaning. The caller passes it
// on to AddItem, which takes ownership.
std::unique_ptr<TDicomDataset> CodeItem(const std::string& value, const std::string& meaning) {
  auto item = std::make_unique<TDicomDataset>();
  Add(*item, 0x00080100, value);
  Add(*item, 0x00080102, "DCM");
  Add(*item, 0x00080104, meaning);
  return item;
}

// Serves three callers: the CT, the multi-frame and the small header for the UTF-8 conversion. The
// character set it declares, ISO_IR 100, is Latin-1, and BuildLatin1Header relies on that for its
// accented letters.
void ImageHeader(TDicomDataset& d, const std::string& sopClass, int rows, int columns, int frames) {
  Add(d, 0x00080005, "ISO_IR 100");
  TDataElement* type = d.AddNewElement(0x00080008);
  for (const char* v : {"ORIGINAL", "PRIMARY", "AXIAL"}) type->AddString(v);
  // Dates are day numbers and times are fractions of a day: 45322 is 2024-01-31 and 0.52 is
  // 12:28:48.
  d.AddNewElement(0x00080012)->AddDateTime(45322);
  d.AddNewElement(0x00080013)->AddDateTime(0.52);
  Add(d, 0x00080016, sopClass);
  Add(d, 0x00080018, "1.2.826.0.1.3680043.2.1125.1.42.20240131.123015.1");
  d.AddNewElement(0x00080020)->AddDateTime(45322);
  d.AddNewElement(0x00080021)->AddDateTime(45322);
  d.AddNewElement(0x00080022)->AddDateTime(45322);
  d.AddNewElement(0x00080023)->AddDateTime(45322);
  d.AddNewElement(0x00080030)->AddDateTime(0.51);
  d.AddNewElement(0x00080031)->AddDateTime(0.515);
  d.AddNewElement(0x00080032)->AddDateTime(0.5151);
  d.AddNewElement(0x00080033)->AddDateTime(0.5152);
  Add(d, 0x00080050, "A20240131001");
  Add(d, 0x00080060, "CT");
  Add(d, 0x00080070, "ACME Medical");
  Add(d, 0x00080080, "General Hospital");
  Add(d, 0x00080090, "Referring^Doctor");
  Add(d, 0x00081010, "CT01");
  Add(d, 0x00081030, "CT Thorax with contrast");
  Add(d, 0x0008103E, "Thorax 1.0 B30f");
  Add(d, 0x00081090, "Scanner Model 64");
  d.AddNewElement(0x00081032)->AddItem(CodeItem("CTTHOR", "CT Thorax"));
  // Three referenced images, with UIDs ending in 100, 101 and 102, so that the header also has a
  // sequence of several items.
  TDataElement* refs = d.AddNewElement(0x00081140);
  for (int i = 0; i < 3; ++i) {
    auto item = std::make_unique<TDicomDataset>();
    Add(*item, 0x00081150, "1.2.840.10008.5.1.4.1.1.2");
    Add(*item, 0x00081155, "1.2.826.0.1.3680043.2.1125.1.42.20240131.123015." + std::to_string(100 + i));
    refs->AddItem(std::move(item));
  }
  Add(d, 0x00100010, "Doe^John^^Dr");
  Add(d, 0x00100020, "PAT0001234");
  d.AddNewElement(0x00100030)->AddDateTime(29282);
  Add(d, 0x00100040, "M");
  // The age is given in days: 45 * 365 = 16,425.
  d.AddNewElement(0x00101010)->AddDateTime(45 * 365);
  AddFloat(d, 0x00101020, {1.82});
  AddFloat(d, 0x00101030, {81.5});
  Add(d, 0x00180015, "CHEST");
  AddFloat(d, 0x00180050, {1.0});
  AddFloat(d, 0x00180060, {120});
  Add(d, 0x00181020, "VA48A");
  AddFloat(d, 0x00181100, {350});
  AddFloat(d, 0x00181110, {1085.6});
  AddFloat(d, 0x00181111, {595});
  AddFloat(d, 0x00181120, {0});
  AddFloat(d, 0x00181130, {172});
  AddInt(d, 0x00181150, 500);
  AddInt(d, 0x00181151, 250);
  AddInt(d, 0x00181152, 125);
  Add(d, 0x00181160, "FLAT");
  AddInt(d, 0x00181170, 24);
  Add(d, 0x00181210, "B30f");
  Add(d, 0x00185100, "FFS");
  Add(d, 0x0020000D, "1.2.826.0.1.3680043.2.1125.1.42.20240131.1");
  Add(d, 0x0020000E, "1.2.826.0.1.3680043.2.1125.1.42.20240131.2");
  Add(d, 0x00200010, "4711");
  AddInt(d, 0x00200011, 3);
  AddInt(d, 0x00200012, 1);
  AddInt(d, 0x00200013, 42);
  AddFloat(d, 0x00200032, {-175.5, -180.25, -210.5});
  AddFloat(d, 0x00200037, {1, 0, 0, 0, 1, 0});
  Add(d, 0x00200052, "1.2.826.0.1.3680043.2.1125.1.42.20240131.3");
  AddFloat(d, 0x00201041, {-210.5});
  AddInt(d, 0x00280002, 1);
  Add(d, 0x00280004, "MONOCHROME2");
  // Number of frames is written for the multi-frame only; the single-frame objects go without the
  // element.
  if (frames > 1) AddInt(d, 0x00280008, frames);
  AddInt(d, 0x00280010, rows);
  AddInt(d, 0x00280011, columns);
  AddFloat(d, 0x00280030, {0.683594, 0.683594});
  AddInt(d, 0x00280100, 16);
  AddInt(d, 0x00280101, 12);
  AddInt(d, 0x00280102, 11);
  AddInt(d, 0x00280103, 1);
  // Two windows, paired by position: centre 40 with width 400, and centre 400 with width 1500.
  AddFloat(d, 0x00281050, {40, 400});
  AddFloat(d, 0x00281051, {400, 1500});
  AddFloat(d, 0x00281052, {-1024});
  AddFloat(d, 0x00281053, {1});
  // Two bytes per pixel: 524,288 bytes for the 512 x 512 CT and 39,321,600 for 300 frames of 256 x
  // 256. The cast comes first so that the whole product is computed as size_t.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(rows) * columns * 2 * frames);
  // The first term alone would repeat every 256 bytes; the second shifts the pattern by one every
  // 512 bytes. Byte 0 is 0, and byte 512 is 3584 + 1, which is 1 after the cast.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
  d.AddNewElement(0x7FE00010)->AddFrame(pixels);
}

// Calls itself once per child until `depth` reaches 0, where a text node ends the branch. With
// depth 7 and fan-out 3 there are 3^7 = 2,187 text nodes below 1,093 containers, the dataset
// itself being the topmost container. Each node also has a code item for its name, which adds one
// more nested sequence per node.
void ContentTree(TDicomDataset& d, int depth, int fanOut) {
  Add(d, 0x0040A010, "CONTAINS");
  Add(d, 0x0040A040, depth > 0 ? "CONTAINER" : "TEXT");
  d.AddNewElement(0x0040A043)->AddItem(CodeItem("121071", "Finding"));
  if (depth == 0) {
    Add(d, 0x0040A160, "No focal lesion. Lungs are clear. Heart size within normal limits.");
    return;
  }
  Add(d, 0x0040A050, "SEPARATE");
  TDataElement* content = d.AddNewElement(0x0040A730);
  for (int i = 0; i < fanOut; ++i) {
    auto item = std::make_unique<TDicomDataset>();
    // The child is filled before it is attached, since the move gives the pointer away.
    ContentTree(*item, depth - 1, fanOut);
    content->AddItem(std::move(item));
  }
}

// Puts a file together in order: 128 zero bytes, "DICM", the meta header, the dataset. The meta
// header is in explicit VR little endian whatever `ts` is, as Part 10 demands; only the dataset
// uses `ts`. `start` receives the size between the two, the offset of the first dataset byte.
std::string Part10(TDicomDataset& dataset, TTransferSyntax ts, const std::string& sopClass,
                   std::size_t& start) {
  TDicomDataset meta;
  meta.AddNewElement(0x00020000);
  // The length is given because the value begins with a zero byte; without it the string would end
  // there and be empty.
  TMemoryStream version(std::string("\x00\x01", 2));
  meta.AddNewElement(0x00020001)->AddStream(version);
  Add(meta, 0x00020002, sopClass);
  Add(meta, 0x00020003, "1.2.826.0.1.3680043.2.1125.1.42.20240131.123015.1");
  Add(meta, 0x00020010, TransferSyntaxes().GetUID(ts));
  Add(meta, 0x00020012, "1.2.826.0.1.3680043.2.1125.20210618.3.1.0");
  TMemoryStream out;
  out.WriteBuffer(std::string(128, '\0') + "DICM");
  meta.SaveToStream(out, TExplicitVRLittleEndian);
  start = static_cast<std::size_t>(out.GetSize());
  dataset.SaveToStream(out, ts);
  return std::string(out.View());
}

// Creates the registries first, as each dataset below adds its elements by tag. Three kinds in two
// syntaxes give six objects, named "CT/explicit", "CT/implicit" and so on. The datasets go away at
// the end; only the files made from them stay in the corpus.
void BuildCorpus() {
  CreateDicomRegistries();
  struct TKind {
    const char* name;
    std::string sopClass;
    std::unique_ptr<TDicomDataset> dataset;
  };
  std::vector<TKind> kinds;
  kinds.push_back({"CT", "1.2.840.10008.5.1.4.1.1.2", std::make_unique<TDicomDataset>()});
  ImageHeader(*kinds.back().dataset, kinds.back().sopClass, 512, 512, 1);
  kinds.push_back({"MultiFrame", "1.2.840.10008.5.1.4.1.1.7.3", std::make_unique<TDicomDataset>()});
  ImageHeader(*kinds.back().dataset, kinds.back().sopClass, 256, 256, 300);
  kinds.push_back({"SR", "1.2.840.10008.5.1.4.1.1.88.33", std::make_unique<TDicomDataset>()});
  {
    // The reference is to the dataset on the heap that the entry owns.
    TDicomDataset& sr = *kinds.back().dataset;
    Add(sr, 0x00080016, kinds.back().sopClass);
    Add(sr, 0x00080018, "1.2.826.0.1.3680043.2.1125.1.42.20240131.9");
    Add(sr, 0x00100010, "Doe^John");
    ContentTree(sr, 7, 3);
  }
  for (auto& kind : kinds) {
    // The same dataset is written twice, so the explicit and implicit files differ in encoding and
    // not in content.
    for (TTransferSyntax ts : {TExplicitVRLittleEndian, TImplicitVRLittleEndian}) {
      TObject object;
      object.name = std::string(kind.name) + (ts == TExplicitVRLittleEndian ? "/explicit" : "/implicit");
      object.ts = ts;
      object.file = Part10(*kind.dataset, ts, kind.sopClass, object.dataStart);
      Corpus().push_back(std::move(object));
    }
  }
}

// Reads only the dataset part, so it needs the syntax from `object`: without the meta header the
// bytes do not tell it. `lazy` is passed on to the loader and makes the difference between the
// "read" and "read-lazy" runs.
void OursRead(benchmark::State& state, const TObject* object, bool lazy) {
  // The file's bytes as received; reading leaves them unchanged.
  TMemoryStream stream(std::string_view(object->file));
  for (auto _ : state) {
    // The stream is shared by all iterations, so it must go back to the start of the dataset
    // before each read.
    stream.SetPosition(static_cast<std::int64_t>(object->dataStart));
    TDicomDataset dataset;
    dataset.LoadFromStream(stream, object->ts, lazy);
    // Reports a failed parse as an error of the run, so that a quick failure cannot pass for a
    // quick read.
    if (dataset.Status() != TDicomDataset::kOk) state.SkipWithError(dataset.ErrorText().c_str());
    benchmark::DoNotOptimize(dataset.GetCount());
  }
  // Counts the whole file, although the meta header is skipped, so that the rate has the same base
  // as the DCMTK runs. In a lazy run it is therefore no measure of bytes copied.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * object->file.size()));
}

// Parses the object once before the loop and writes it back in its own syntax, so only
// SaveToStream and clearing the output are timed.
void OursWrite(benchmark::State& state, const TObject* object) {
  TMemoryStream source(std::string_view(object->file));
  source.SetPosition(static_cast<std::int64_t>(object->dataStart));
  TDicomDataset dataset;
  dataset.LoadFromStream(source, object->ts);
  TMemoryStream out;
  for (auto _ : state) {
    // Without this the output would grow by a whole object in each iteration.
    out.Clear();
    dataset.SaveToStream(out, object->ts);
    benchmark::DoNotOptimize(out.GetSize());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * object->file.size()));
}

// Whole files: preamble, meta information and dataset.
void OursFileRead(benchmark::State& state, const TObject* object) {
  TMemoryStream stream(std::string_view(object->file));
  for (auto _ : state) {
    // Starts at 0, unlike OursRead, because the file class reads the preamble and meta header
    // itself and finds the syntax there.
    stream.SetPosition(0);
    TFileDicomDataset dataset;
    dataset.LoadFileFromStream(stream);
    if (dataset.Status() != TDicomDataset::kOk) state.SkipWithError(dataset.ErrorText().c_str());
    benchmark::DoNotOptimize(dataset.GetCount());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * object->file.size()));
}

// The whole-file counterpart of OursWrite: the file is loaded once, and each iteration writes the
// preamble, meta header and dataset.
void OursFileWrite(benchmark::State& state, const TObject* object) {
  TMemoryStream source(std::string_view(object->file));
  TFileDicomDataset dataset;
  dataset.LoadFileFromStream(source);
  TMemoryStream out;
  for (auto _ : state) {
    out.Clear();
    dataset.SaveFileToStream(out);
    benchmark::DoNotOptimize(out.GetSize());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * object->file.size()));
}

// A CT header in Latin-1, as a modality sends it; converted afresh in every
// iteration (the copy is made outside the timing).
std::string& Latin1Header() {
  static std::string bytes;
  return bytes;
}

// Needs the registries, so it must run after BuildCorpus. It takes the common header with a single
// pixel, two bytes of pixel data, so that text makes up nearly all of the object, then replaces
// some values with German ones. The result is kept as bytes, which both conversion benchmarks
// parse anew.
void BuildLatin1Header() {
  TDicomDataset header;
  ImageHeader(header, "1.2.840.10008.5.1.4.1.1.2", 1, 1, 1);
  // The literals are split after some escapes because a hex escape takes in all hex digits that
  // follow: "\xFC" directly before "denscheidt" would swallow the "de". The escape in "J\xFCrgen"
  // needs no split, as "r" is no hex digit.
  header.FindElement(0x00100010)
      ->SetString(0,
                  "M\xFCller-L\xFC"
                  "denscheidt^J\xFCrgen^Andr\xE9");
  header.FindElement(0x00080080)
      ->SetString(0,
                  "Universit\xE4tsklinikum S\xFC"
                  "d");
  header.FindElement(0x00081030)->SetString(0, "CT Thorax nativ und mit Kontrastmittel, Lungenfenster");
  header.FindElement(0x0008103E)->SetString(0, "Thorax 1.0 B30f \xD6sophagus");
  // Added and not replaced, because ImageHeader does not set this element.
  Add(header, 0x00104000,
      "Patient gibt \xDC"
      "belkeit an. Allergie gegen jodhaltige Kontrastmittel ausgeschlossen.");
  Latin1Header() = [&] {
    TMemoryStream out;
    header.SaveToStream(out, TExplicitVRLittleEndian);
    return std::string(out.View());
  }();
}

// The conversion changes the dataset in place, so a second pass over the same one would find it
// already in UTF-8. Each iteration therefore parses a fresh copy while the clock is stopped.
// Destroying the dataset falls into the timed part, here as in DcmtkToUTF8.
void OursToUTF8(benchmark::State& state) {
  TMemoryStream source{std::string_view(Latin1Header())};
  for (auto _ : state) {
    state.PauseTiming();
    source.SetPosition(0);
    TDicomDataset dataset;
    dataset.LoadFromStream(source, TExplicitVRLittleEndian);
    state.ResumeTiming();
    ConvertDatasetToUTF8(dataset);
    benchmark::DoNotOptimize(dataset.GetCount());
  }
}

#ifdef VR_BENCH_DCMTK
// Reads the file once and then writes it whole in every iteration, as the counterpart of
// OursFileWrite.
void DcmtkFileWrite(benchmark::State& state, const TObject* object) {
  DcmInputBufferStream in;
  in.setBuffer(object->file.data(), static_cast<offile_off_t>(object->file.size()));
  // Tells the parser that no more data will follow; otherwise it could stop at the end of the
  // buffer and wait for more.
  in.setEos();
  DcmFileFormat file;
  // DCMTK keeps the progress of a transfer in the object, so each read or write must stand between
  // transferInit and transferEnd. Left out before a write, the object would still hold the state
  // of the transfer before it.
  file.transferInit();
  file.read(in, EXS_Unknown, EGL_noChange, DCM_MaxReadLength);
  file.transferEnd();
  file.loadAllDataIntoMemory();
  const E_TransferSyntax xfer =
      object->ts == TExplicitVRLittleEndian ? EXS_LittleEndianExplicit : EXS_LittleEndianImplicit;
  // One MiB more than the file, because the output may be longer than the input when DCMTK encodes
  // lengths differently, and a full buffer would stop the write before its end.
  std::vector<char> buffer(object->file.size() + (1 << 20));
  for (auto _ : state) {
    // A new stream in each iteration starts again at the front of the same buffer, so no memory
    // for the output is allocated in the loop.
    DcmOutputBufferStream out(buffer.data(), static_cast<offile_off_t>(buffer.size()));
    file.transferInit();
    OFCondition rc = file.write(out, xfer, EET_ExplicitLength, nullptr);
    file.transferEnd();
    if (rc.bad()) state.SkipWithError(rc.text());
    benchmark::DoNotOptimize(out.tell());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * object->file.size()));
}

// Does the same as OursToUTF8 with DCMTK: parsing with the clock stopped, then only the conversion
// timed. The source encoding comes from the character set element in the header.
void DcmtkToUTF8(benchmark::State& state) {
  const std::string& bytes = Latin1Header();
  for (auto _ : state) {
    state.PauseTiming();
    DcmInputBufferStream in;
    in.setBuffer(bytes.data(), static_cast<offile_off_t>(bytes.size()));
    in.setEos();
    DcmDataset dataset;
    dataset.transferInit();
    dataset.read(in, EXS_LittleEndianExplicit, EGL_noChange, DCM_MaxReadLength);
    dataset.transferEnd();
    state.ResumeTiming();
    OFCondition rc = dataset.convertToUTF8();
    if (rc.bad()) state.SkipWithError(rc.text());
    benchmark::DoNotOptimize(dataset.card());
  }
}

// Parses the whole file with its meta header, from which EXS_Unknown lets DCMTK find the syntax.
// The table uses this time twice, against our dataset read and against our whole-file read.
void DcmtkRead(benchmark::State& state, const TObject* object) {
  for (auto _ : state) {
    DcmInputBufferStream in;
    in.setBuffer(object->file.data(), static_cast<offile_off_t>(object->file.size()));
    in.setEos();
    DcmFileFormat file;
    file.transferInit();
    OFCondition rc = file.read(in, EXS_Unknown, EGL_noChange, DCM_MaxReadLength);
    file.transferEnd();
    if (rc.bad()) state.SkipWithError(rc.text());
    // Buffer streams cannot defer values: everything is in memory now.
    benchmark::DoNotOptimize(file.getDataset()->card());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * object->file.size()));
}

// DCMTK defers values above 4 KiB only when it reads from a file; the file
// lies in memory (tmpfs) so that both sides leave bulk data unread.
void DcmtkReadDeferred(benchmark::State& state, const TObject* object) {
  // The process ID keeps runs at the same time from overwriting each other's file. The file is
  // written before the timed loop and removed after it.
  const std::string path = "/dev/shm/dataset_bench_" + std::to_string(getpid()) + ".dcm";
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(object->file.data(), 1, object->file.size(), f);
    std::fclose(f);
  }
  // Opening the file is part of each iteration. If it could not be written above, loadFile fails
  // and the run is reported as an error.
  for (auto _ : state) {
    DcmFileFormat file;
    OFCondition rc =
        file.loadFile(path.c_str(), EXS_Unknown, EGL_noChange, DCM_MaxReadLength, ERM_autoDetect);
    if (rc.bad()) state.SkipWithError(rc.text());
    benchmark::DoNotOptimize(file.getDataset()->card());
  }
  std::remove(path.c_str());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * object->file.size()));
}

// As DcmtkFileWrite, but it writes only the dataset without the meta header, to match OursWrite.
void DcmtkWrite(benchmark::State& state, const TObject* object) {
  DcmInputBufferStream in;
  in.setBuffer(object->file.data(), static_cast<offile_off_t>(object->file.size()));
  in.setEos();
  DcmFileFormat file;
  file.transferInit();
  file.read(in, EXS_Unknown, EGL_noChange, DCM_MaxReadLength);
  file.transferEnd();
  // Brings all values into memory before the loop, so that no write has to fetch them.
  file.getDataset()->loadAllDataIntoMemory();
  const E_TransferSyntax xfer =
      object->ts == TExplicitVRLittleEndian ? EXS_LittleEndianExplicit : EXS_LittleEndianImplicit;
  std::vector<char> buffer(object->file.size() + (1 << 20));
  for (auto _ : state) {
    DcmOutputBufferStream out(buffer.data(), static_cast<offile_off_t>(buffer.size()));
    DcmDataset* dataset = file.getDataset();
    dataset->transferInit();
    OFCondition rc = dataset->write(out, xfer, EET_ExplicitLength, nullptr);
    dataset->transferEnd();
    if (rc.bad()) state.SkipWithError(rc.text());
    benchmark::DoNotOptimize(out.tell());
  }
  // The size of the whole file, though only the dataset is written; OursWrite counts the same way,
  // so the two rates can be compared.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * object->file.size()));
}
#endif

// Keeps each run's time per iteration for the ratio table.
class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  // Called by the library after each benchmark. It notes the time and then passes the runs on, so
  // the usual console output still appears.
  void ReportRuns(const std::vector<Run>& runs) override {
    // Single runs, or the median of repetitions.
    for (const Run& run : runs) {
      // With repetitions the single runs come first and the median after them under the same run
      // name, so the median replaces them. Runs without iterations are left out, which keeps a
      // division by zero out of the time.
      if ((run.run_type == Run::RT_Iteration && run.iterations > 0) ||
          (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")) {
        times_[run.run_name.str()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Finds the times by the names main registers, so a name changed in one place must be changed in
  // the other: a pair that is not complete is skipped without a message. That is also what happens
  // to benchmarks left out by a filter, and to every row when the program is built without DCMTK.
  void PrintRatios() const {
    std::printf("\n%-22s %-12s %10s %10s %8s %8s\n", "object", "operation", "ours", "dcmtk", "ratio",
                "target");
    for (const TObject& object : Corpus()) {
      const struct {
        const char* label;
        std::string ours;
        std::string dcmtk;
        double target;
      } rows[] = {
          {"read", "ours/read/" + object.name, "dcmtk/read/" + object.name, 1.5},
          {"read lazy", "ours/read-lazy/" + object.name, "dcmtk/read-deferred/" + object.name, 1.5},
          {"write", "ours/write/" + object.name, "dcmtk/write/" + object.name, 1.0},
          {"file read", "ours/file-read/" + object.name, "dcmtk/read/" + object.name, 1.5},
          {"file write", "ours/file-write/" + object.name, "dcmtk/file-write/" + object.name, 1.0},
      };
      for (const auto& row : rows) {
        auto ours = times_.find(row.ours);
        auto dcmtk = times_.find(row.dcmtk);
        if (ours == times_.end() || dcmtk == times_.end() || ours->second <= 0) continue;
        // Above 1 means ours is faster. With 300 for DCMTK and 150 for ours the ratio is 2.00,
        // "ok" against a target of 1.5; with 180 it is 1.20 and "BELOW".
        const double ratio = dcmtk->second / ours->second;
        std::printf("%-22s %-12s %10.1f %10.1f %8.2f %8.1f %s\n", object.name.c_str(), row.label,
                    ours->second, dcmtk->second, ratio, row.target, ratio >= row.target ? "ok" : "BELOW");
      }
    }
    // The conversion has one object and no target, so it stands outside the loop and is printed
    // without a verdict.
    auto ours = times_.find("ours/to-utf8/CT-Latin1");
    auto dcmtk = times_.find("dcmtk/to-utf8/CT-Latin1");
    if (ours != times_.end() && dcmtk != times_.end() && ours->second > 0) {
      std::printf("%-22s %-12s %10.1f %10.1f %8.2f\n", "CT-Latin1", "to UTF-8", ours->second, dcmtk->second,
                  dcmtk->second / ours->second);
    }
  }

 private:
  // Time per iteration by run name, filled by ReportRuns while the benchmarks run and read by
  // PrintRatios afterwards.
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // Must come first: it creates the registries that BuildLatin1Header needs, and fills the corpus
  // that the loop below takes pointers into.
  BuildCorpus();
  BuildLatin1Header();
  // Each object gets its own set of benchmarks. The reference is to an element of the static
  // corpus, so the address passed on stays valid until the program ends.
  for (const TObject& object : Corpus()) {
    benchmark::RegisterBenchmark(("ours/read/" + object.name).c_str(), OursRead, &object, false);
    benchmark::RegisterBenchmark(("ours/read-lazy/" + object.name).c_str(), OursRead, &object, true);
    benchmark::RegisterBenchmark(("ours/write/" + object.name).c_str(), OursWrite, &object);
    benchmark::RegisterBenchmark(("ours/file-read/" + object.name).c_str(), OursFileRead, &object);
    benchmark::RegisterBenchmark(("ours/file-write/" + object.name).c_str(), OursFileWrite, &object);
#ifdef VR_BENCH_DCMTK
    benchmark::RegisterBenchmark(("dcmtk/read/" + object.name).c_str(), DcmtkRead, &object);
    benchmark::RegisterBenchmark(("dcmtk/read-deferred/" + object.name).c_str(), DcmtkReadDeferred, &object);
    benchmark::RegisterBenchmark(("dcmtk/write/" + object.name).c_str(), DcmtkWrite, &object);
    benchmark::RegisterBenchmark(("dcmtk/file-write/" + object.name).c_str(), DcmtkFileWrite, &object);
#endif
  }
  benchmark::RegisterBenchmark("ours/to-utf8/CT-Latin1", OursToUTF8);
#ifdef VR_BENCH_DCMTK
  benchmark::RegisterBenchmark("dcmtk/to-utf8/CT-Latin1", DcmtkToUTF8);
#endif
  benchmark::Initialize(&argc, argv);
  TRatioReporter reporter;
  // Passing the reporter puts it in place of the default console one; the table can only be
  // printed after this call, when all times are known.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  // By now the corpus holds plain bytes only, so no dataset is left that could still need the
  // registries.
  DestroyDicomRegistries();
  return 0;
}
