// Writes the seed corpus of fuzz_dataset into the folder given: small
// datasets with sequences, pixel data, encapsulated fragments and dates, in
// every syntax and with and without lazy reading.
#include <cstdio>
#include <string>

#include "dicom/data/DicomDataset.h"
#include "dicom/data/DicomRegistries.h"

namespace {

void Add(TDicomDataset& d, std::uint32_t tag, const char* value) { d.AddNewElement(tag)->AddString(value); }

// Builds a dataset with a sequence nested two deep and pixel data. The caller owns it.
std::unique_ptr<TDicomDataset> Sample(bool encapsulated) {
  auto d = std::make_unique<TDicomDataset>();
  Add(*d, 0x00080016, "1.2.840.10008.5.1.4.1.1.7");
  Add(*d, 0x00080018, "1.2.3.4.5");
  d->AddNewElement(0x00080020)->AddDateTime(45322);
  d->AddNewElement(0x00080030)->AddDateTime(0.5);
  Add(*d, 0x00100010, "Doe^John");
  d->AddNewElement(0x00181050)->AddFloat(1.5);
  d->AddNewElement(0x00280010)->AddInteger(2);
  d->AddNewElement(0x00280011)->AddInteger(2);
  d->AddNewElement(0x00280103)->AddInteger(1);
  TDataElement* sequence = d->AddNewElement(0x00081032);
  auto item = std::make_unique<TDicomDataset>();
  Add(*item, 0x00080100, "T1");
  TDataElement* inner = item->AddNewElement(0x0040A730);
  auto innerItem = std::make_unique<TDicomDataset>();
  Add(*innerItem, 0x0040A160, "text");
  // The inner item is attached while its parent is still held here; the parent then moves into the
  // outer sequence.
  inner->AddItem(std::move(innerItem));
  sequence->AddItem(std::move(item));
  auto* pixels = dynamic_cast<TImageDataElement*>(d->AddNewElement(0x7FE00010));
  const std::uint8_t frame[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  pixels->AddFrame(frame);
  // The native sample holds one frame, the encapsulated one the same bytes twice.
  if (encapsulated) {
    pixels->SetEncapsulated(true);
    pixels->AddFrame(frame);
  }
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fuzz_dataset_seeds FOLDER\n");
    return 2;
  }
  CreateDicomRegistries();
  // The order must match kSyntaxes in fuzz_dataset.cpp, because the index itself is written into
  // the seed.
  const TTransferSyntax syntaxes[] = {TImplicitVRLittleEndian, TExplicitVRLittleEndian, TExplicitVRBigEndian,
                                      TDeflatedExplicitVRLittleEndian};
  int n = 0;
  for (int s = 0; s < 4; ++s) {
    for (bool encapsulated : {false, true}) {
      // Four syntaxes, two pixel forms and two reading modes give 16 files, seed0 to seed15. Seed
      // 11 is big endian, encapsulated and lazy: 2 * 4 + 2 + 1.
      for (int lazy = 0; lazy < 2; ++lazy) {
        auto dataset = Sample(encapsulated);
        TMemoryStream out;
        // Big endian with lazy reading gives 2 | 4 = 6, which the fuzz target splits again into 6
        // & 3 = 2 and 6 & 4. The byte goes first in the file, ahead of the dataset.
        const std::uint8_t selector = static_cast<std::uint8_t>(s | (lazy ? 4 : 0));
        out.WriteBuffer(&selector, 1);
        dataset->SaveToStream(out, syntaxes[s]);
        const std::string path = std::string(argv[1]) + "/seed" + std::to_string(n++);
        // A file that cannot be opened is skipped without a message, so the folder has to exist
        // beforehand.
        if (FILE* f = std::fopen(path.c_str(), "wb")) {
          std::fwrite(out.View().data(), 1, out.View().size(), f);
          std::fclose(f);
        }
      }
    }
  }
  // By now each sample has been freed at the end of its loop pass, so none outlives the
  // registries.
  DestroyDicomRegistries();
  return 0;
}
