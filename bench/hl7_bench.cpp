// The HL7 message model on the three kinds of message the server takes in:
// an ADT^A01 with PV1, an ORM^O01 and an ORU^R01 whose OBX-5 carries a 1 MB
// Base64 document. Parse builds the model from ER7 text (segments by CR,
// each field through ParseValue, as the reader does); Encode writes it back
// with EncodeValue. Reported as messages/s and MB/s of ER7 text; there is no
// peer to compare with. Parsing must stay linear in the field size.
//
// Buffers of a megabyte come fresh from mmap in each iteration unless the
// allocator keeps them; where page faults are slow (virtual machines) the
// ORU figures then time the faults, and
//   GLIBC_TUNABLES=glibc.malloc.trim_threshold=268435456:glibc.malloc.mmap_threshold=268435456
// in front of the command times the model instead.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <string_view>

#include "hl7/HL7DataTypes.h"

namespace {

constexpr char F = '|', C = '^', S = '&', R = '~', E = '\\';

const std::string kAdt =
    "MSH|^~\\&|HIS|HOSPITAL|PACS|RADIOLOGY|20240315140709||ADT^A01^ADT_A01|MSG00001|P|2.5|||AL|NE||8859/1\r"
    "EVN|A01|20240315140709|||OPERATOR^Smith^Anna\r"
    "PID|1||P123456^^^HOSP^MR~998877^^^INS^PI||DOE^JOHN^Q^^DR||19700101|M|||MAIN ST 12^^BERLIN^^10115^DE||"
    "+49301234567~+49307654321|||M|CHR|ACC123|||||||||N\r"
    "PV1|1|I|RAD^101^1^HOSP||||1234^House^Gregory^^^DR|||RAD||||1|||1234^House^Gregory^^^DR|IP|V123456|||||||"
    "||"
    "||||||||||||||||20240315140000\r";

const std::string kOrm =
    "MSH|^~\\&|RIS|RADIOLOGY|PACS|RADIOLOGY|20240315140709||ORM^O01|MSG00002|P|2.5\r"
    "PID|1||P123456^^^HOSP^MR||DOE^JOHN||19700101|M\r"
    "PV1|1|O|RAD^201\r"
    "ORC|NW|PO-1001^RIS|FO-1001^PACS||SC||1^^^20240316090000^^R||20240315140709|OP^Smith|||RAD^Radiology\r"
    "OBR|1|PO-1001^RIS|FO-1001^PACS|CTCHEST^CT Chest^L|||20240316090000|||||||||1234^House^Gregory||ACC1001|"
    "RP1001|SPS1001||||CT|||1^^^20240316090000^^R\r"
    "ZDS|1.2.826.0.1.3680043.2.1125.1.99^PACS^Application^DICOM\r";

std::string Oru() {
  std::string base64;
  base64.reserve(1 << 20);
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  unsigned state = 12345;
  while (base64.size() < (1u << 20)) {
    state = state * 1103515245u + 12345u;
    base64 += alphabet[(state >> 16) & 63];
  }
  return "MSH|^~\\&|RIS|RADIOLOGY|PACS|RADIOLOGY|20240315140709||ORU^R01|MSG00003|P|2.5\r"
         "PID|1||P123456^^^HOSP^MR||DOE^JOHN||19700101|M\r"
         "OBR|1|PO-1001|FO-1001|CTCHEST^CT Chest|||20240316090000\r"
         "OBX|1|ED|PDF^Report||PDF^application^OCTET-STREAM^Base64^" +
         base64 + "||||||F\r";
}

// Builds the model from ER7 text with the default delimiters.
std::unique_ptr<THL7Message> Parse(std::string_view text) {
  auto message = std::make_unique<THL7Message>();
  while (!text.empty()) {
    std::size_t end = text.find('\r');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    auto segment = std::make_unique<THL7Segment>();
    segment->SetSegmentID(line.substr(0, 3));
    std::string_view rest = line.substr(3);
    int field = 0;
    if (line.substr(0, 3) == "MSH") {
      rest = rest.substr(rest.find(F, 1));  // MSH-1 and MSH-2 as SetSegmentID made them
      field = 2;
    }
    while (!rest.empty()) {
      rest.remove_prefix(1);
      std::size_t next = rest.find(F);
      std::string_view value = rest.substr(0, next);
      rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next);
      if (field >= segment->ElementCount()) segment->AddElement(std::make_unique<TCommonHL7FieldElement>());
      segment->GetElement(field++).ParseValue(value, F, C, S, R, E);
    }
    message->AddSegment(std::move(segment));
  }
  return message;
}

std::string Encode(const THL7Message& message, std::size_t expectedSize) {
  std::string out;
  out.reserve(expectedSize);
  for (int i = 0; i < message.SegmentCount(); ++i) {
    const THL7Segment& segment = message.GetSegment(i);
    out += segment.SegmentID();
    int first = 0;
    if (segment.SegmentID() == "MSH") {
      out += segment.GetElement(0).GetValue();
      out += segment.GetElement(1).GetValue();
      first = 2;
    }
    for (int j = first; j < segment.ElementCount(); ++j) {
      out += F;
      out += segment.GetElement(j).EncodeValue(F, C, S, R, E);
    }
    out += '\r';
  }
  return out;
}

const std::string& Message(int kind) {
  static const std::string oru = Oru();
  return kind == 0 ? kAdt : kind == 1 ? kOrm : oru;
}

void BM_Parse(benchmark::State& state) {
  const std::string& text = Message(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto message = Parse(text);
    benchmark::DoNotOptimize(message->SegmentCount());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_Encode(benchmark::State& state) {
  const std::string& text = Message(static_cast<int>(state.range(0)));
  auto message = Parse(text);
  std::size_t size = 0;
  for (auto _ : state) {
    std::string out = Encode(*message, text.size());
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

// One OBX-5-like field of the given size: the time per byte stays flat when
// parsing is linear.
void BM_ParseLargeField(benchmark::State& state) {
  std::string text = Oru();
  std::string field = text.substr(text.find("PDF^application"));
  field = field.substr(0, field.find('|'));
  field.resize(static_cast<std::size_t>(state.range(0)), 'A');
  for (auto _ : state) {
    TCommonHL7FieldElement element(573);
    element.ParseValue(field, F, C, S, R, E);
    benchmark::DoNotOptimize(element.RepetitionCount());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(field.size()));
}

void Kinds(benchmark::internal::Benchmark* b) {
  b->ArgNames({"msg"});
  b->Arg(0)->Arg(1)->Arg(2);
  b->Unit(benchmark::kMicrosecond);
}

}  // namespace

// msg=0 ADT^A01 with PV1, msg=1 ORM^O01, msg=2 ORU^R01 with a 1 MB OBX-5.
BENCHMARK(BM_Parse)->Name("Parse")->Apply(Kinds);
BENCHMARK(BM_Encode)->Name("Encode")->Apply(Kinds);
BENCHMARK(BM_ParseLargeField)
    ->Name("ParseField")
    ->RangeMultiplier(4)
    ->Range(1 << 18, 1 << 22)
    ->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  CreateHL7Dictionaries();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  DestroyHL7Dictionaries();
  return 0;
}
