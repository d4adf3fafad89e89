// Random datasets written in each syntax read back to the same dataset:
// the second write gives the first write's bytes, element for element.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "DatasetTestSupport.h"
#include "dicom/data/DicomDataset.h"

using namespace dstest;

namespace {

// Makes random datasets from the tags of the data dictionary. The dictionary has to exist when the
// constructor runs, so a generator belongs in a test body and not at namespace scope. One seed
// gives one sequence of datasets with a given standard library, since the standard does not fix
// the algorithms of the distributions.
class TGenerator {
 public:
  explicit TGenerator(unsigned seed) : rng_(seed) {
    DataDictionary().Iterate([this](const TDataDicItem& item, const std::string&, bool&) {
      // Leaves out repeating groups, retired tags, groups below 8 and group length elements, whose
      // element number is 0.
      if (item.RepeatingGroup || item.Retired || (item.Tag >> 16) < 8 || (item.Tag & 0xFFFF) == 0) return;
      // The second comparison relies on the order of the enumerators: every VR from VR_XS on is
      // left out. Pixel data is excluded here because Dataset adds it on request.
      if (item.ValueRep == VR_UN || item.ValueRep >= VR_XS || item.Tag == 0x7FE00010) return;
      if ((item.Tag >> 16) >= 0x6000 && (item.Tag >> 16) <= 0x60FF) return;
      if (TDicomDataset::IsLazyTag(item.Tag)) return;
      pool_[item.ValueRep].push_back(item.Tag);
    });
    // A VR gets into vrs_ only with at least one tag in the pool, so drawing an index from its tag
    // list has a valid range. Drawing the VR first also gives a VR with few tags the same chance
    // as one with hundreds.
    for (auto& [vr, tags] : pool_) vrs_.push_back(vr);
  }

  // The count is a number of attempts: repeated tags, refused elements and sequences that lie too
  // deep are passed over, so fewer elements may result.
  std::unique_ptr<TDicomDataset> Dataset(int depth, bool pixels) {
    auto dataset = std::make_unique<TDicomDataset>();
    std::set<std::uint32_t> used;
    const int count = Int(5, 30);
    for (int i = 0; i < count; ++i) {
      TValueRep vr = vrs_[static_cast<std::size_t>(Int(0, static_cast<int>(vrs_.size()) - 1))];
      // Ends the recursion: sequences occur at depths 0 to 2, and the items at depth 3 hold no
      // further ones.
      if (vr == VR_SQ && depth >= 3) continue;
      const auto& tags = pool_[vr];
      std::uint32_t tag = tags[static_cast<std::size_t>(Int(0, static_cast<int>(tags.size()) - 1))];
      if (!used.insert(tag).second) continue;
      TDataElement* e = dataset->AddNewElement(tag);
      if (!e) continue;
      Fill(*e, vr, depth);
    }
    if (pixels) {
      TDataElement* p = dataset->AddNewElement(0x7FE00010);
      // Frames have an even length of 2 to 128 bytes, so no padding byte is needed that would come
      // back as data.
      std::vector<std::uint8_t> frame(static_cast<std::size_t>(Int(1, 64) * 2));
      for (auto& b : frame) b = static_cast<std::uint8_t>(Int(0, 255));
      p->AddFrame(frame);
    }
    return dataset;
  }

 private:
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::string Text(const char* alphabet, int maxLength) {
    std::string s;
    const int n = Int(1, maxLength);
    const std::string a(alphabet);
    for (int i = 0; i < n; ++i)
      s.push_back(a[static_cast<std::size_t>(Int(0, static_cast<int>(a.size()) - 1))]);
    return s;
  }

  void Fill(TDataElement& e, TValueRep vr, int depth) {
    const int values = Int(0, 3);
    switch (vr) {
      case VR_SQ:
        // The bound is drawn anew at each test of the loop. A first item comes with a chance of
        // 2/3 and a second with 1/3 after that; a third is impossible because 2 is the largest
        // bound.
        for (int i = 0; i < Int(0, 2); ++i) e.AddItem(Dataset(depth + 1, false));
        return;
      case VR_OB:
      case VR_OL:
      case VR_OW: {
        // A multiple of four bytes holds whole 16-bit and 32-bit words, which OW and OL need when
        // the byte order changes.
        std::string bytes(static_cast<std::size_t>(Int(1, 40) * 4), '\0');
        for (auto& c : bytes) c = static_cast<char>(Int(0, 255));
        TMemoryStream stream(bytes);
        e.AddStream(stream);
        return;
      }
      default:
        break;
    }
    for (int i = 0; i < values; ++i) {
      switch (vr) {
        case VR_IS:
          e.AddInteger(Int(-2000000000, 2000000000));
          break;
        case VR_SS:
          e.AddInteger(Int(-32768, 32767));
          break;
        case VR_US:
          e.AddInteger(Int(0, 65535));
          break;
        case VR_SL:
          e.AddInteger(Int(INT32_MIN, INT32_MAX));
          break;
        case VR_UL:
        case VR_AT:
          // Drawn over the full signed range and then cast, so values above INT32_MAX occur too:
          // -1 becomes 4294967295.
          e.AddInteger(static_cast<std::uint32_t>(Int(INT32_MIN, INT32_MAX)));
          break;
        case VR_DS:
          e.AddFloat(Int(-100000, 100000) / std::pow(10.0, Int(0, 9)));
          break;
        case VR_FL:
        case VR_OF:
          // Multiples of 1/64 with at most 100000 steps are exact in a float, so the value passes
          // through double and back without rounding.
          e.AddFloat(static_cast<float>(Int(-100000, 100000)) / 64.0f);
          break;
        case VR_FD:
        case VR_OD:
          e.AddFloat(std::uniform_real_distribution<double>(-1e12, 1e12)(rng_));
          break;
        case VR_DA:
          e.AddDateTime(Int(-10000, 80000));
          break;
        case VR_TM:
          // Whole milliseconds up to the last one before midnight; the fraction stays below 1 and
          // does not run into the next day.
          e.AddDateTime(Int(0, 86399999) / 86400000.0);
          break;
        // Day counts up to 65,535 keep microseconds exact in a double.
        case VR_DT:
          e.AddDateTime(Int(0, 65000) + Int(0, 86399) / 86400.0);
          break;
        case VR_AS:
          e.AddDateTime(Int(0, 999) * 365.0);
          break;
        case VR_UI:
          e.AddString(Text("0123456789.", 64));
          break;
        case VR_LT:
        case VR_ST:
        case VR_UT:
          // The closing "x" keeps a drawn blank from standing last, where it could not be told
          // from padding. The backslash is allowed because in these VRs it is ordinary text and
          // separates no values.
          e.AddString(Text("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefgh0123456789 ^\\", 60) + "x");
          break;
        default:
          e.AddString(Text("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789^", 16));
          break;
      }
      // This break leaves the loop over the values, whereas those above leave the switch.
      if (vr == VR_LT || vr == VR_ST || vr == VR_UT) break;  // single-valued
    }
  }

  std::mt19937 rng_;
  std::map<TValueRep, std::vector<std::uint32_t>> pool_;
  std::vector<TValueRep> vrs_;
};

TEST(DatasetProperty, RandomDatasetsReadBackEqualInEverySyntax) {
  TGenerator generator(20240131);
  const TTransferSyntax syntaxes[] = {TImplicitVRLittleEndian, TExplicitVRLittleEndian, TExplicitVRBigEndian,
                                      TDeflatedExplicitVRLittleEndian};
  for (int round = 0; round < 200; ++round) {
    // All rounds draw from one generator, so a failing round can be repeated only by running the
    // earlier ones first.
    auto dataset = generator.Dataset(0, round % 2 == 0);
    for (TTransferSyntax ts : syntaxes) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " syntax " << ts);
      const std::string first = Write(*dataset, ts);
      auto back = Read(first, ts);
      ASSERT_EQ(back->Status(), TDicomDataset::kOk) << back->ErrorText();
      ASSERT_EQ(back->GetCount(), dataset->GetCount());
      for (int i = 0; i < back->GetCount(); ++i) {
        TDataElement& a = dataset->GetElement(i);
        TDataElement& b = back->GetElement(i);
        ASSERT_EQ(a.GetTag(), b.GetTag());
        ASSERT_EQ(a.GetValueCount(), b.GetValueCount()) << DictionaryKeyText(a.GetTag());
      }
      const std::string second = Write(*back, ts);
      if (second != first) {
        std::size_t at = 0;
        while (at < first.size() && at < second.size() && first[at] == second[at]) ++at;
        // The excerpt starts 24 bytes before the difference, or at 0 when there are fewer, since
        // the unsigned subtraction would wrap.
        const std::size_t from = at > 24 ? at - 24 : 0;
        FAIL() << "bytes differ at " << at << ": " << ToHex(first.substr(from, 64)) << " / "
               << ToHex(second.substr(from, 64));
      }
    }
  }
}

}  // namespace
