// Mapping HL7 messages into DICOM datasets, once per received message:
// an order into the worklist template with the default mapping, an update
// of the same entry, and a PDF report of 20 MB decoded from MIME Base64.
#include <benchmark/benchmark.h>

#include <string>

#include "dicom/data/DicomDatasetDefs.h"
#include "dicom/data/DicomRegistries.h"
#include "hl7/DICOM2HL7PDFReportMapper.h"
#include "hl7/HL7DICOMMapper.h"
#include "hl7/HL7DataDic.h"
#include "hl7/HL7Reader.h"
#include "platform/Base64.h"
#include "platform/Stream.h"

namespace {

// Times two kinds of work: mapping parsed HL7 messages into datasets, and decoding Base64 on its
// own. The mapping benchmarks call Setup and then Read before their loops, so the registries exist
// by then and parsing stays out of the figures. Base64Lines supplies the payload for both the
// decoder and the PDF report, which lets the share of decoding in the report's time be estimated.
const char* const kOrder =
    "MSH|^~\\&|RIS|HOSP|PACS|HOSP|20240131120000||ORM^O01|MSG0001|P|2.5\r"
    "PID|1||12345^^^HOSP&1.2.3&ISO~777^^^OTHER||Doe^John^Q||19700501|M|||Main St^Apt 5^Springfield\r"
    "PV1|1|O|WARD1|||||^Smith^Anna|||||||||||V100^^^H\r"
    "ORC|NW|PO1|FO1||||^^^20240131153000^^S|||||^Brown^Bob\r"
    "OBR|1|PO1|FO1|CT-HEAD^CT Head^LOCAL^P123^Head protocol^LOCALPROT||||||||||||||ACC1|RP1|SPS1||||CT1\r";

void Setup() {
  CreateDicomRegistries();
  CreateHL7Dictionaries();
  CreateHL7ToDICOMMappers();
}

THL7Message Read(const std::string& text) {
  THL7Message message;
  THL7Reader reader;
  // A sample that does not parse ends the run here, so the loops cannot time the mapping of a
  // partial message.
  if (reader.Read(text, message) != THL7Reader::kStatusOK) throw std::runtime_error(reader.ErrorText());
  return message;
}

void BM_OrderIntoWorklistTemplate(benchmark::State& state) {
  Setup();
  const THL7Message message = Read(kOrder);
  const auto mapper = HL7ToDICOMMapper();
  for (auto _ : state) {
    TModalityWorklistBrokerDataset dataset;
    benchmark::DoNotOptimize(mapper->MapLoaded(message, dataset, 0));
  }
}
BENCHMARK(BM_OrderIntoWorklistTemplate);

void BM_UpdateOfAnEntry(benchmark::State& state) {
  Setup();
  const THL7Message message = Read(kOrder);
  const auto mapper = HL7ToDICOMMapper();
  TModalityWorklistBrokerDataset dataset;
  // Fills the dataset before timing starts, so that even the first timed call meets an entry that
  // already has values.
  mapper->MapLoaded(message, dataset, 0);
  for (auto _ : state) benchmark::DoNotOptimize(mapper->MapLoaded(message, dataset, 2));
}
BENCHMARK(BM_UpdateOfAnEntry);

// Emits whole four-character groups only, so there is no padding and a remainder of one or two
// bytes is dropped: 20971520 bytes give 6990506 groups, which are 27962024 characters plus 367921
// line feeds.
std::string Base64Lines(std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve(size / 3 * 4 + size / 57 + 8);
  for (std::size_t i = 0; i < size / 3; ++i) {
    for (int k = 0; k < 4; ++k) text += kAlphabet[(i * 7 + static_cast<std::size_t>(k) * 13) & 63];
    // Nineteen groups fill a MIME line of 76 characters, standing for 57 bytes; hence size / 57 in
    // the reserve.
    if (i % 19 == 18) text += '\n';
  }
  return text;
}

void BM_DecodeBase64Mime(benchmark::State& state) {
  const std::string text = Base64Lines(static_cast<std::size_t>(state.range(0)));
  TMemoryStream out;
  for (auto _ : state) platform::DecodeBase64Mime(text, out);
  // Counts encoded characters, about a third more than the decoded bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_DecodeBase64Mime)->Arg(20 << 20);

void BM_PDFReportOf20MB(benchmark::State& state) {
  Setup();
  const THL7Message message =
      Read(std::string("MSH|^~\\&|RIS|HOSP|PACS|HOSP|20240131120000||ORU^R01|7|P|2.5\r"
                       "PID|1||12345^^^HOSP||Doe^John\r"
                       "OBX|1|ED|REPORT^Report||PDF^Application^OCTET-STREAM^Base64^") +
           Base64Lines(20 << 20) + "\r");
  for (auto _ : state) {
    TEncapsulatedPDFDataset dataset;
    // Built anew in each pass, so its construction is timed too.
    THL7ToDICOMPDFReportMapper mapper;
    benchmark::DoNotOptimize(mapper.Map(message, dataset, 0));
  }
}
BENCHMARK(BM_PDFReportOf20MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
