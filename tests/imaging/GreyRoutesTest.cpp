// The stored values and display rows of grey frames, pinned by digests
// taken from the 32-bit route that every grey frame once went through: a
// frame kept in 16 bits (or through any later route) must give the same
// stored values, display values and display bytes, so the same pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ImagingTestSupport.h"
#include "dicom/data/DataElements.h"
#include "imaging/DicomImageProcessor.h"

using namespace imagingtest;

namespace {

// FNV-1a over the bytes of each value.
class TDigest {
 public:
  // The hash runs over the values as they lie in memory, so the digest depends on the width of T
  // and on the byte order of the machine. It carries on from call to call: adding a frame row by
  // row gives the same digest as adding it whole, which lets the stored and mode 0 digests be
  // compared.
  template <class T>
  void Add(const T* values, std::size_t n) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(values);
    for (std::size_t i = 0; i < n * sizeof(T); ++i) hash_ = (hash_ ^ bytes[i]) * 0x100000001B3ull;
  }
  std::uint64_t Value() const { return hash_; }

 private:
  std::uint64_t hash_ = 0xCBF29CE484222325ull;
};

// A one-item LUT sequence (modality or VOI) of `entries` words.
void AddLUT(TDicomDataset& dataset, std::uint32_t sequence, int entries, int first, int bits,
            int (*value)(int)) {
  auto item = std::make_unique<TDicomDataset>();
  TDataElement* descriptor = item->AddNewElement(0x00283002);
  // DICOM fixes this order: the number of entries, the first input value mapped, then the bits of
  // an entry.
  for (int v : {entries, first, bits}) descriptor->AddInteger(v);
  TDataElement* data = item->AddNewElement(0x00283006);
  for (int i = 0; i < entries; ++i) data->AddInteger(value(i));
  // The type element belongs to a modality LUT item; a VOI LUT item has none.
  if (sequence == 0x00283000) item->AddNewElement(0x00283004)->AddString("HU");
  dataset.AddNewElement(sequence)->AddItem(std::move(item));
}

// The attributes function changes the dataset before the image is built from it, while the window
// function acts later on each processor. A case can therefore take its window from the dataset or
// have it set by hand.
struct TCase {
  const char* name;
  int rows, columns, frames;
  int bitsAllocated, bitsStored, highBit, representation;
  const char* photometric;
  std::function<void(TDicomDataset&)> attributes;
  std::function<void(TDicomImageProcessor&)> window;
  // Digests of the stored values, of GetGreyRow in modes 0, 1 and 3, and of
  // the display bytes, over every row of every frame.
  std::uint64_t stored, mode0, mode1, mode3, bytes;
};

void Floats(TDicomDataset& d, std::uint32_t tag, std::vector<double> values) {
  auto* element = d.AddNewElement(tag);
  for (double v : values) element->AddFloat(v);
}

TEST(GreyRoutes, StoredValuesAndDisplayRowsKeepTheirDigests) {
  auto none = [](TDicomDataset&) {};
  // Leaving the processor untouched means that its window comes from the dataset, or from the
  // default when the dataset has none.
  auto stored = [](TDicomImageProcessor&) {};
  auto explicitWindow = [](int centre, int width) {
    // The numbers are captured by value because the outer call has long returned when a case runs
    // this function.
    return [centre, width](TDicomImageProcessor& p) {
      p.SetWindowCenter(centre);
      p.SetWindowWidth(width);
    };
  };
  auto rescale = [](double intercept, double slope) {
    return [intercept, slope](TDicomDataset& d) {
      Floats(d, 0x00281052, {intercept});
      Floats(d, 0x00281053, {slope});
    };
  };
  // In each case the mode 0 digest equals the stored one. Mode 1 differs from them just where the
  // case has a rescale or a modality LUT, and mode 3 has the window or VOI LUT applied as well. A
  // new case should show the same pattern; where it does not, its digests were taken from the
  // wrong rows.
  const TCase cases[] = {
      {"CT: 12 in 16, rescale, stored window", 512, 512, 1, 16, 12, 11, 0, "MONOCHROME2",
       [](TDicomDataset& d) {
         Floats(d, 0x00281052, {-1024});
         Floats(d, 0x00281053, {1});
         Floats(d, 0x00281050, {40});
         Floats(d, 0x00281051, {400});
       },
       stored, 0xdaa8455f2e063de7ull, 0xdaa8455f2e063de7ull, 0xaea458635a978ad1ull, 0x2ff1299c770ce256ull,
       0x5b3e20cb93529b21ull},
      {"signed 12-bit MONOCHROME1, odd width, explicit window", 127, 131, 1, 16, 12, 11, 1, "MONOCHROME1",
       none, explicitWindow(-300, 1501), 0xdbed90cf71afbf7dull, 0xdbed90cf71afbf7dull, 0xdbed90cf71afbf7dull,
       0xee3e25077146bd99ull, 0x1584201829bf5394ull},
      {"8 bits, default window, odd width", 29, 37, 1, 8, 8, 7, 0, "MONOCHROME2", none, stored,
       0xa157c02a425e0d23ull, 0xa157c02a425e0d23ull, 0xa157c02a425e0d23ull, 0x5a1d0503314fa7c5ull,
       0x1fd9f357453fbc43ull},
      {"signed 8 bits, MONOCHROME1, whole-number slope", 33, 35, 2, 8, 8, 7, 1, "MONOCHROME1", rescale(-7, 3),
       explicitWindow(10, 300), 0x42a3af87dee8ee81ull, 0x42a3af87dee8ee81ull, 0xb5bfa1182e7c2879ull,
       0xb15e52e728ae3194ull, 0x6a22f8c9830b2341ull},
      {"16-bit unsigned, fractional rescale", 512, 512, 1, 16, 16, 15, 0, "MONOCHROME2", rescale(3.25, 0.5),
       explicitWindow(16000, 30001), 0x6c8f28ff56df4217ull, 0x6c8f28ff56df4217ull, 0xc2ffd8c2f1d1570dull,
       0x29249512e54bba7eull, 0x3cdfb9b6e907fbaeull},
      {"16-bit signed, smallest and largest, odd width", 512, 513, 1, 16, 16, 15, 1, "MONOCHROME2",
       [](TDicomDataset& d) {
         // This case sets no window, neither here nor on the processor; it gives the smallest and
         // largest pixel values instead.
         d.AddNewElement(0x00280106)->AddInteger(-20000);
         d.AddNewElement(0x00280107)->AddInteger(31000);
       },
       stored, 0x07a5aa0841dc2e6bull, 0x07a5aa0841dc2e6bull, 0x07a5aa0841dc2e6bull, 0xaca88eac4bdee50full,
       0x50fce92d9d86b42eull},
      {"16-bit signed MONOCHROME1, slope 2", 512, 512, 1, 16, 16, 15, 1, "MONOCHROME1", rescale(-100, 2),
       explicitWindow(500, 20000), 0xef51ee59ebbcd9ddull, 0xef51ee59ebbcd9ddull, 0x1be02e6010f20ac1ull,
       0xd64d47876834944bull, 0xe555acda0dcd8ca7ull},
      {"12-bit VOI LUT, two frames", 128, 128, 2, 16, 12, 11, 0, "MONOCHROME2",
       [](TDicomDataset& d) { AddLUT(d, 0x00283010, 4096, 0, 12, [](int i) { return (i * 3) % 4096; }); },
       stored, 0x7b78a8878fa7b9e6ull, 0x7b78a8878fa7b9e6ull, 0x7b78a8878fa7b9e6ull, 0x28803e4b321ca67bull,
       0x82ea4b1627723f68ull},
      {"sigmoid VOI LUT function", 128, 128, 1, 16, 12, 11, 0, "MONOCHROME2",
       [](TDicomDataset& d) {
         // The dataset holds both a window with a SIGMOID function and a VOI LUT, so the mode 3
         // and byte digests also pin which of the two is applied.
         d.AddNewElement(0x00281056)->AddString("SIGMOID");
         Floats(d, 0x00281050, {1800});
         Floats(d, 0x00281051, {700});
         AddLUT(d, 0x00283010, 4096, 0, 12, [](int i) { return (i * 7) % 4096; });
       },
       stored, 0x29b2da98ab01596cull, 0x29b2da98ab01596cull, 0x29b2da98ab01596cull, 0x47fb467ead04c111ull,
       0xc143d1e1e8345081ull},
      {"modality LUT, MONOCHROME1", 128, 128, 1, 16, 12, 11, 0, "MONOCHROME1",
       [](TDicomDataset& d) { AddLUT(d, 0x00283000, 4096, 0, 16, [](int i) { return (i * 13) % 65536; }); },
       stored, 0x29b2da98ab01596cull, 0x29b2da98ab01596cull, 0xa7b2d226ec05e9f3ull, 0xf11baf4d6bfdea3bull,
       0xdb84170b5a3902ceull},
      {"high bit below the top", 128, 129, 1, 16, 12, 13, 1, "MONOCHROME2", none, explicitWindow(0, 2000),
       0x2074c591fc271ed7ull, 0x2074c591fc271ed7ull, 0x2074c591fc271ed7ull, 0x5e055ca2d36df12dull,
       0x9e09e320ec65e9e5ull},
      {"bits stored above bits allocated", 128, 128, 1, 8, 12, 11, 0, "MONOCHROME2", none, stored,
       0x2d5c5b44b3703952ull, 0x2d5c5b44b3703952ull, 0x2d5c5b44b3703952ull, 0xe987029eea22ecceull,
       0x78a5ae29b875a739ull},
      {"small frame: no display table", 5, 7, 1, 16, 12, 11, 0, "MONOCHROME2", rescale(-1024, 1),
       explicitWindow(40, 400), 0x412f0fda01042067ull, 0x412f0fda01042067ull, 0xaf256d44f32f8097ull,
       0x3097a82b0511df7dull, 0xbb52eaa5cb838ad2ull},
      {"one bit a pixel", 16, 24, 1, 1, 1, 0, 0, "MONOCHROME2", none, stored, 0xeceaeba2ba5b1894ull,
       0xeceaeba2ba5b1894ull, 0xeceaeba2ba5b1894ull, 0x1295c5a3d9802ff3ull, 0x694f613969e22708ull},
      {"10 bits packed", 64, 67, 1, 10, 10, 9, 1, "MONOCHROME2", none, explicitWindow(-50, 700),
       0xf777cf6cd9dcb166ull, 0xf777cf6cd9dcb166ull, 0xf777cf6cd9dcb166ull, 0xf733ceaafd4bbcebull,
       0x1a2d91c974783635ull},
      {"20 bits stored in 32", 30, 31, 1, 32, 20, 23, 1, "MONOCHROME2", rescale(5, 1),
       explicitWindow(0, 300000), 0x95cd02c78ba51c03ull, 0x95cd02c78ba51c03ull, 0xf1400a2800246ddfull,
       0xc08caded614d40e0ull, 0xb49636a19c78190cull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Random bytes fill every bit of each sample, so that the bits outside
    // the stored ones are set as often as not.
    std::mt19937 random(17);
    const std::size_t bits = static_cast<std::size_t>(c.rows) * static_cast<std::size_t>(c.columns) *
                             static_cast<std::size_t>(c.frames) * static_cast<std::size_t>(c.bitsAllocated);
    // The size is rounded up to whole bytes and then to an even number, as DICOM asks of pixel
    // data. The 29 x 37 case of 8 bits has 1073 bytes and gets 1074.
    std::vector<std::uint8_t> pixels((bits + 7) / 8 + (bits + 7) / 8 % 2);
    // The C++ standard fixes the output of mt19937 for a given seed, so these bytes are the same
    // with any library. The digests rest on them: another seed, or one more draw before this loop,
    // changes them all. Cases with the same size and bit layout share their pixels, which is why
    // the sigmoid and the modality LUT case have the same stored digest.
    for (auto& b : pixels) b = static_cast<std::uint8_t>(random() & 0xFF);
    TDatasetBuilder builder;
    builder.Grey(c.rows, c.columns, c.bitsAllocated, c.bitsStored, c.highBit, c.representation,
                 c.photometric);
    if (c.frames > 1) builder.Ints(0x00280008, {c.frames});
    auto dataset = builder.Pixels(pixels).Take();
    // The attributes must go in now, because the image takes over the dataset on the next line.
    c.attributes(*dataset);
    TDicomImage image(std::move(dataset));
    ASSERT_EQ(image.Status(), disOK);

    // Frames whose stored bits fit are kept in 16 bits, the others in 32.
    const TGreyFrame kept = image.GetStoredGreyFrame(0);
    // The smaller of the two sizes decides. With 12 bits stored in 8 allocated it is 8, so the
    // frame stays in 16 bits; with 20 stored in 32 it is 20, which needs the 32-bit form.
    if (std::min(c.bitsStored, c.bitsAllocated) > 16) {
      EXPECT_NE(kept.Values32, nullptr);
    } else {
      // The cast gives both branches one pointer type, as the signed and the unsigned pointer have
      // none in common that the conditional could pick.
      EXPECT_NE(c.representation == 1 ? static_cast<const void*>(kept.Signed16) : kept.Unsigned16, nullptr);
    }

    TDigest storedDigest, mode0, mode1, mode3, bytes;
    const auto width = static_cast<std::size_t>(c.columns);
    for (int f = 0; f < c.frames; ++f) {
      // The frame comes as 32-bit values whichever form the image keeps, so one digest serves both
      // forms.
      const std::int32_t* frame = image.GetGreyFrame(f);
      ASSERT_NE(frame, nullptr);
      storedDigest.Add(frame, width * static_cast<std::size_t>(c.rows));
      // One processor a mode, as a picture uses one.
      TDicomImageProcessor rows0(image), rows1(image), rows3(image), rows8(image);
      for (auto* p : {&rows0, &rows1, &rows3, &rows8}) c.window(*p);
      std::vector<std::uint8_t> row8(width);
      for (int y = 0; y < c.rows; ++y) {
        mode0.Add(rows0.GetGreyRow(f, y, 0), width);
        mode1.Add(rows1.GetGreyRow(f, y, 1), width);
        mode3.Add(rows3.GetGreyRow(f, y, 3), width);
        // A failed read has to stop the test here. Otherwise the digest would take in whatever the
        // buffer held before, and the mismatch at the end would not tell why.
        ASSERT_TRUE(rows8.ReadGreyRow8(f, y, row8.data()));
        bytes.Add(row8.data(), width);
      }
    }
    // A digest tells that something differs but not where. The checks follow the order of the
    // processing, so the first one to fail names the stage to look at: if the stored values are
    // off, the later digests will be off too.
    EXPECT_EQ(storedDigest.Value(), c.stored);
    EXPECT_EQ(mode0.Value(), c.mode0);
    EXPECT_EQ(mode1.Value(), c.mode1);
    EXPECT_EQ(mode3.Value(), c.mode3);
    EXPECT_EQ(bytes.Value(), c.bytes);
  }
}

}  // namespace

// A thread keeps its last display table for the next processor with the
// same transforms. Pictures rendered one after the other on one thread, each
// differing from the one before in one thing the table depends on, must
// equal the same pictures rendered each on a thread of its own.
TEST(GreyRoutes, ThreadsReuseADisplayTableOnlyForTheSameTransforms) {
  struct TStep {
    const char* name;
    int bitsStored, representation;
    const char* photometric;
    double intercept, slope;
    int centre, width;  // width 0: the stored window of 40 / 400
    int lut;            // 0 none, 1 a VOI LUT, 2 a modality LUT
  };
  // The order of the steps is part of the test, since each is compared against the table left by
  // the one before it. A step put in between must again differ from both neighbours in one thing.
  // The steps after the two LUTs go back to the stored window, to show that a table made with a
  // LUT is not used once the LUT is gone.
  const TStep steps[] = {
      {"CT", 12, 0, "MONOCHROME2", -1024, 1, 40, 400, 0},
      {"centre", 12, 0, "MONOCHROME2", -1024, 1, 41, 400, 0},
      {"width", 12, 0, "MONOCHROME2", -1024, 1, 41, 401, 0},
      {"the stored window", 12, 0, "MONOCHROME2", -1024, 1, 0, 0, 0},
      {"the same window set explicitly", 12, 0, "MONOCHROME2", -1024, 1, 40, 400, 0},
      {"intercept", 12, 0, "MONOCHROME2", -1023, 1, 40, 400, 0},
      {"slope", 12, 0, "MONOCHROME2", -1023, 2, 40, 400, 0},
      {"MONOCHROME1", 12, 0, "MONOCHROME1", -1023, 2, 40, 400, 0},
      {"signed", 12, 1, "MONOCHROME1", -1023, 2, 40, 400, 0},
      {"bits stored", 11, 1, "MONOCHROME1", -1023, 2, 40, 400, 0},
      {"a VOI LUT", 11, 1, "MONOCHROME1", -1023, 2, 0, 0, 1},
      {"after the VOI LUT", 11, 1, "MONOCHROME1", -1023, 2, 0, 0, 0},
      {"a modality LUT", 11, 1, "MONOCHROME1", -1023, 2, 0, 0, 2},
      {"after the modality LUT", 11, 1, "MONOCHROME1", -1023, 2, 0, 0, 0},
  };
  // A smaller side could drop the frame below the size at which a table is used, as in the small
  // case of the test above; this test would then still pass but prove nothing.
  constexpr int kSide = 128;  // 4 pixels per value of 12 bits: the table is used
  std::mt19937 random(23);
  std::vector<std::uint8_t> pixels(2 * kSide * kSide);
  for (auto& b : pixels) b = static_cast<std::uint8_t>(random() & 0xFF);
  // The image and its processors are made afresh in each call, so whatever one step passes on to
  // the next must come from state kept outside them.
  auto render = [&](const TStep& s, std::vector<int>& values, std::vector<std::uint8_t>& bytes) {
    auto dataset =
        TDatasetBuilder()
            .Grey(kSide, kSide, 16, s.bitsStored, s.bitsStored - 1, s.representation, s.photometric)
            .Floats(0x00281052, {s.intercept})
            .Floats(0x00281053, {s.slope})
            .Floats(0x00281050, {40})
            .Floats(0x00281051, {400})
            .Pixels(pixels)
            .Take();
    // The 2048 entries from -1024 on match the signed 11-bit range of the steps that use a LUT,
    // -1024 to 1023. The modality LUT below thus covers every stored value. This VOI LUT comes
    // after the rescale, whose results run from -1024 * 2 - 1023 = -3071 to 1023, so many of its
    // inputs lie before the first entry.
    if (s.lut == 1) AddLUT(*dataset, 0x00283010, 2048, -1024, 12, [](int i) { return (i * 5) % 4096; });
    if (s.lut == 2) AddLUT(*dataset, 0x00283000, 2048, -1024, 16, [](int i) { return (i * 29) % 65536; });
    TDicomImage image(std::move(dataset));
    // One processor gives the 32-bit display values and the other the display bytes, so that both
    // ways of reading a row are compared.
    TDicomImageProcessor wide(image), narrow(image);
    for (auto* p : {&wide, &narrow}) {
      if (s.width > 0) {
        p->SetWindowCenter(s.centre);
        p->SetWindowWidth(s.width);
      }
    }
    values.clear();
    bytes.assign(static_cast<std::size_t>(kSide) * kSide, 0);
    for (int y = 0; y < kSide; ++y) {
      const std::int32_t* row = wide.GetGreyRow(0, y, 3);
      values.insert(values.end(), row, row + kSide);
      narrow.ReadGreyRow8(0, y, bytes.data() + static_cast<std::size_t>(y) * kSide);
    }
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    std::vector<int> values, alone;
    std::vector<std::uint8_t> bytes, aloneBytes;
    render(s, values, bytes);
    // A new thread starts with no table kept from an earlier step, which makes its result the
    // reference. The call before it must stay on the test's own thread, because that is where the
    // tables pass from step to step. Joining at once keeps the captured references valid.
    std::thread([&] { render(s, alone, aloneBytes); }).join();
    // Comparing inside EXPECT_TRUE keeps a failure from printing thousands of values.
    EXPECT_TRUE(values == alone);
    EXPECT_TRUE(bytes == aloneBytes);
  }
}
