// Sequence elements: defined and undefined lengths, delimiters, detected
// item coding, damaged items, item texts, merging, copies and nesting.
#include <gtest/gtest.h>
#include <pthread.h>

#include "DatasetTestSupport.h"
#include "dicom/data/DicomDataset.h"

using namespace dstest;

namespace {

// Builds an item holding a single code value. The unique_ptr result lets a test pass the item
// straight to AddItem, which takes it over.
std::unique_ptr<TDicomDataset> CodeItem(const std::string& value) {
  auto item = std::make_unique<TDicomDataset>();
  item->AddNewElement(0x00080100)->AddString(value);
  return item;
}

// Ten bytes in explicit VR: 4 for the tag, 2 for the VR, 2 for the length and 2 for the text. The
// lengths expected in the tests below are built on this size.
const std::string kT1 = ExplicitLE(0x00080100, "SH", "T1");

TEST(SequenceElement, WritesDefinedLengths) {
  TDicomDataset dataset;
  TDataElement* sequence = dataset.AddNewElement(0x00081032);
  sequence->AddItem(CodeItem("T1"));
  sequence->AddItem(CodeItem("T1"));
  EXPECT_EQ(sequence->GetItem(0).GetEncodedLength(true, TExplicitVRLittleEndian), 10);
  // Each item adds an 8-byte header to its 10 bytes of content, so two items make 2 * (8 + 10) =
  // 36. The sequence's own header is not counted.
  EXPECT_EQ(sequence->GetValueLength(true, TExplicitVRLittleEndian), 36);
  // SQ uses the long explicit header: tag, VR, two reserved zero bytes and then a 32-bit length,
  // 12 bytes in all.
  const std::string expected = Hex("08 00 32 10 53 51 00 00") + U32(36) + Item(10) + kT1 + Item(10) + kT1;
  EXPECT_EQ(ToHex(Write(dataset, TExplicitVRLittleEndian)), ToHex(expected));
}

TEST(SequenceElement, ReadsEveryDelimiterForm) {
  const std::string header = Hex("08 00 32 10 53 51 00 00");
  struct TCase {
    const char* name;
    std::string bytes;
  };
  // The same two items in three codings. The first row doubles as the expected output for all of
  // them, so it has to stay the fully defined form.
  const TCase cases[] = {
      {"defined", header + U32(36) + Item(10) + kT1 + Item(10) + kT1},
      {"undefined items and sequence", header + U32(0xFFFFFFFF) + Item(0xFFFFFFFF) + kT1 + ItemDelimiter() +
                                           Item(0xFFFFFFFF) + kT1 + ItemDelimiter() + SequenceDelimiter()},
      {"defined items, undefined sequence",
       header + U32(0xFFFFFFFF) + Item(10) + kT1 + Item(10) + kT1 + SequenceDelimiter()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The patient name after the sequence shows that the reader stops at the right byte. If a
    // delimiter were left unread or too much were consumed, this element would be lost or misread.
    auto dataset = Read(c.bytes + ExplicitLE(0x00100010, "PN", "Doe^John"), TExplicitVRLittleEndian);
    ASSERT_EQ(dataset->Status(), TDicomDataset::kOk) << dataset->ErrorText();
    ASSERT_EQ(dataset->GetCount(), 2);
    TDataElement& sequence = dataset->GetElement(0);
    ASSERT_EQ(sequence.GetValueCount(), 2);
    EXPECT_EQ(sequence.GetItem(1).FindElement(0x00080100)->GetString(0), "T1");
    EXPECT_FALSE(sequence.GetItem(0).EncapsulatedPixelData());
    // Written back with defined lengths.
    EXPECT_EQ(Write(*dataset, TExplicitVRLittleEndian).substr(0, 48), cases[0].bytes);
  }
}

TEST(SequenceElement, ItemWithEncapsulatedPixelDataIsUndefined) {
  TDicomDataset dataset;
  TDataElement* sequence = dataset.AddNewElement(0x00880200);  // Icon Image Sequence
  auto item = std::make_unique<TDicomDataset>();
  // The element comes back as the base type, but frames and the encapsulated flag belong to the
  // image type, so the cast has to succeed before the test can go on.
  auto* pixels = dynamic_cast<TImageDataElement*>(item->AddNewElement(0x7FE00010));
  ASSERT_NE(pixels, nullptr);
  const std::string fragment = "abcd";
  pixels->AddFrame({reinterpret_cast<const std::uint8_t*>(fragment.data()), fragment.size()});
  pixels->SetEncapsulated(true);
  sequence->AddItem(std::move(item));
  // A length of -1 stands for undefined. Encapsulated pixel data has no defined length, and that
  // carries over to the item holding it and to the sequence holding the item, even though defined
  // lengths were asked for.
  EXPECT_EQ(sequence->GetValueLength(true, TExplicitVRLittleEndian), -1);
  const std::string out = Write(dataset, TExplicitVRLittleEndian);
  // Inside the pixel data come an empty offset table item and one fragment of 4 bytes. The three
  // delimiters then close from the inside out: the pixel data, the item and the sequence.
  const std::string expected = Hex("88 00 00 02 53 51 00 00 FF FF FF FF") + Item(0xFFFFFFFF) +
                               Hex("E0 7F 10 00 4F 42 00 00 FF FF FF FF") + Item(0) + Item(4) + fragment +
                               SequenceDelimiter() + ItemDelimiter() + SequenceDelimiter();
  EXPECT_EQ(ToHex(out), ToHex(expected));
  auto back = Read(out, TExplicitVRLittleEndian);
  ASSERT_EQ(back->Status(), TDicomDataset::kOk) << back->ErrorText();
  // Reading and writing again has to give the same bytes, so the encapsulated state must survive
  // loading.
  EXPECT_EQ(Write(*back, TExplicitVRLittleEndian), out);
}

TEST(SequenceElement, InnerDefinedSequenceEndsAtItsLength) {
  // An undefined item whose last element is a defined-length sequence,
  // followed by a further item of the outer sequence.
  const std::string inner = ExplicitLE(0x0040A730, "SQ", Item(10) + kT1);
  // The inner sequence value is 8 + 10 = 18 bytes long. If the reader went on past that length, it
  // would take the item delimiter of the outer item as its own, and the second outer item would
  // end up in the wrong place.
  const std::string bytes = Hex("40 00 30 A7 53 51 00 00 FF FF FF FF") + Item(0xFFFFFFFF) + inner +
                            ItemDelimiter() + Item(10) + kT1 + SequenceDelimiter();
  auto dataset = Read(bytes, TExplicitVRLittleEndian);
  ASSERT_EQ(dataset->Status(), TDicomDataset::kOk) << dataset->ErrorText();
  TDataElement& outer = dataset->GetElement(0);
  ASSERT_EQ(outer.GetValueCount(), 2);
  EXPECT_EQ(outer.GetItem(0).GetElement(0).GetValueCount(), 1);
  EXPECT_EQ(outer.GetItem(1).GetElement(0).GetString(0), "T1");
}

TEST(SequenceElement, UndefinedUNTakesTheCodingOfItsItems) {
  // Explicit VR stream, private UN of undefined length whose items are
  // coded in implicit VR.
  const std::string item = ImplicitLE(0x00100010, "Doe^John") + ImplicitLE(0x00100020, "12345678");
  // The closing date is in explicit VR again. The switch to implicit VR therefore has to end with
  // the sequence, or this last element could not be read.
  const std::string bytes = Hex("09 00 10 10 55 4E 00 00 FF FF FF FF") + Item(0xFFFFFFFF) + item +
                            ItemDelimiter() + SequenceDelimiter() + ExplicitLE(0x00100030, "DA", "20000101");
  auto dataset = Read(bytes, TExplicitVRLittleEndian);
  ASSERT_EQ(dataset->Status(), TDicomDataset::kOk) << dataset->ErrorText();
  ASSERT_EQ(dataset->GetCount(), 2);
  TDataElement& sequence = dataset->GetElement(0);
  // The element was sent as UN but is held as a sequence, so its items can be reached like those
  // of any other.
  EXPECT_EQ(sequence.GetValueRep(), VR_SQ);
  ASSERT_EQ(sequence.GetValueCount(), 1);
  EXPECT_EQ(sequence.GetItem(0).FindElement(0x00100010)->GetString(0), "Doe^John");
  // Implicit VR carries no type in the stream, so PN has to come from the tag.
  EXPECT_EQ(sequence.GetItem(0).FindElement(0x00100010)->GetValueRep(), VR_PN);
  EXPECT_EQ(dataset->GetElement(1).GetTag(), 0x00100030u);
}

TEST(SequenceElement, ValueWithoutItemTagIsOneItem) {
  // The value starts directly with the tag (0008,0100) where an item tag is expected. Its content
  // is then read as one item instead of being rejected.
  const std::string bytes = ExplicitLE(0x00081032, "SQ", kT1);
  auto dataset = Read(bytes, TExplicitVRLittleEndian);
  ASSERT_EQ(dataset->Status(), TDicomDataset::kOk) << dataset->ErrorText();
  TDataElement& sequence = dataset->GetElement(0);
  ASSERT_EQ(sequence.GetValueCount(), 1);
  EXPECT_EQ(sequence.GetItem(0).GetElement(0).GetString(0), "T1");
}

TEST(SequenceElement, DamagedItemsMarkTheSequence) {
  struct TCase {
    const char* name;
    std::uint32_t tag;
    int status;
  };
  // The same damage counts as a warning in a private sequence, whose group number is odd, and as
  // an error in a standard one.
  const TCase cases[] = {{"private sequence", 0x00091010, TDataElement::kWarning},
                         {"standard sequence", 0x00081032, TDataElement::kError}};
  // The item's second element has unknown VR bytes.
  const std::string itemValue = kT1 + Hex("08 00 02 01 5A 5A 02 00 41 42");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes =
        ExplicitLE(c.tag, "SQ", Item(static_cast<std::uint32_t>(itemValue.size())) + itemValue);
    auto dataset = Read(bytes, TExplicitVRLittleEndian);
    TDataElement& sequence = dataset->GetElement(0);
    EXPECT_EQ(sequence.Status(), c.status);
    // The position counts from the start of the item's value, not of the whole stream: 10 bytes
    // for the first element, then 4 for the tag and 2 for the VR of the damaged one, which gives
    // 16.
    EXPECT_EQ(sequence.Message(),
              "Error while loading sequence data element. Message: Error while reading data element header. "
              "Stream position: 16");
    // The dataset reports the damage at the same level as its element, so a caller can see it
    // without walking the elements.
    EXPECT_EQ(dataset->Status(), c.status == TDataElement::kError ? TDicomDataset::kElementError
                                                                  : TDicomDataset::kElementWarning);
  }
  // An item claiming more than the stream holds.
  auto cut = Read(Hex("08 00 32 10 53 51 00 00 FF FF FF FF") + Item(400) + kT1, TExplicitVRLittleEndian);
  // The item announces 400 bytes but 10 follow. Reading ends with an error on the sequence
  // element, which is still there to carry the message.
  EXPECT_EQ(cut->GetElement(0).Status(), TDataElement::kError);
  EXPECT_EQ(cut->GetElement(0).Message(),
            "Error while loading sequence data element. Message: Stream read error");
}

TEST(SequenceElement, ItemTextsJoinValues) {
  TSequenceDataElement sequence(0x00081032, VR_SQ);
  auto item = std::make_unique<TDicomDataset>();
  item->AddNewElement(0x00080100)->AddString("T1");
  item->AddNewElement(0x00080102)->AddString("DCM");
  TDataElement* twoValues = item->AddNewElement(0x00080104);
  twoValues->AddString("A");
  twoValues->AddString("B");
  sequence.AddItem(std::move(item));
  // The text of an item is built from its elements in order, separated by a semicolon and a space,
  // with several values of one element joined by a backslash.
  EXPECT_EQ(sequence.GetString(0), "T1; DCM; A\\B");
  // An index past the last item gives an empty text here, whereas asking for the item itself
  // throws.
  EXPECT_EQ(sequence.GetString(3), "");
  EXPECT_THROW(sequence.GetItem(3), EDicomDatasetException);
}

TEST(SequenceElement, MergeModeFourSpreadsTheFirstSourceItem) {
  TSequenceDataElement source(0x00081032, VR_SQ);
  source.AddItem(CodeItem("S0"));
  source.AddItem(CodeItem("S1"));
  TSequenceDataElement target(0x00081032, VR_SQ);
  target.AddItem(CodeItem("E0"));
  // Two source items against one target item exercise both paths: merging into an item that exists
  // and creating one that does not.
  target.Assign(source, 4);
  // E0 merges S0, a new item merges S1, then both merge S0 again; merged
  // values are added after the element's own.
  auto values = [&](int i) {
    TDataElement* e = target.GetItem(i).FindElement(0x00080100);
    std::string all;
    // A semicolon follows each value, so repeated values stay visible and their order can be
    // compared.
    for (int v = 0; v < e->GetValueCount(); ++v) all += e->GetString(v) + ";";
    return all;
  };
  ASSERT_EQ(target.GetValueCount(), 2);
  EXPECT_EQ(values(0), "E0;S0;S0;");
  EXPECT_EQ(values(1), "S1;S0;");
}

TEST(SequenceElement, ClonesAreDeepAndItemsCanBeDeleted) {
  TSequenceDataElement sequence(0x00081032, VR_SQ);
  for (const char* v : {"A", "B", "C"}) sequence.AddItem(CodeItem(v));
  auto clone = sequence.Clone();
  // Changes the text through the clone. If the two sequences shared their items, the original
  // would show the change as well.
  clone->GetItem(0).FindElement(0x00080100)->SetString(0, "changed");
  EXPECT_EQ(sequence.GetItem(0).FindElement(0x00080100)->GetString(0), "A");
  // The items behind the deleted one move up, so B is found at index 0 afterwards.
  sequence.DeleteItem(0);
  ASSERT_EQ(sequence.GetValueCount(), 2);
  EXPECT_EQ(sequence.GetItem(0).FindElement(0x00080100)->GetString(0), "B");
  TSequenceDataElement empty(0x00081032, VR_SQ);
  // A sequence without items is still written, as its 12-byte header with length 0 and no
  // delimiter.
  EXPECT_EQ(ToHex(Write(empty, TExplicitVRLittleEndian)), "08 00 32 10 53 51 00 00 00 00 00 00");
}

// Sequences nested `depth` levels deep, each in one undefined item.
std::string Nested(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    // Each level opens with 12 bytes of sequence header and 8 bytes of item header. The closing
    // bytes are the same on every level, so appending them in any order closes the levels
    // correctly.
    open += Hex("08 00 32 10 53 51 00 00 FF FF FF FF") + Item(0xFFFFFFFF);
    close += ItemDelimiter() + SequenceDelimiter();
  }
  return open + kT1 + close;
}

// Carries the input into the thread and the results back, since a pthread start routine takes and
// returns a bare pointer. The creator owns it and must keep it alive until the thread has been
// joined.
struct TNestedRead {
  std::string bytes;
  int status = -1;
  std::string text;
};

// Copies the status and text out while the dataset still exists. The dataset is local to this
// function, so reading and destruction both run on the small stack, and the checks are left to the
// main thread.
void* ReadNested(void* arg) {
  auto* job = static_cast<TNestedRead*>(arg);
  auto dataset = Read(job->bytes, TExplicitVRLittleEndian);
  job->status = dataset->Status();
  job->text = dataset->ErrorText();
  return nullptr;
}

TEST(SequenceElement, NestingIsBoundedOnASmallStack) {
  // A depth of 60 is below the limit of 64, so ordinary deep nesting still has to load without any
  // message.
  auto fine = Read(Nested(60), TExplicitVRLittleEndian);
  EXPECT_EQ(fine->Status(), TDicomDataset::kOk) << fine->ErrorText();
  // Written back with defined lengths: 12 + 8 bytes per level.
  EXPECT_EQ(Write(*fine, TExplicitVRLittleEndian).size(), 60u * 20u + kT1.size());
  // Far deeper than the bound, read on a 256 KiB stack like a connection
  // thread's.
  TNestedRead job;
  job.bytes = Nested(100000);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, ReadNested, &job), 0);
  // The join has to come before the results are read: until then the thread may still be writing
  // to job, which lives on this function's stack.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  // The outcome is a stopped read with a message, so the depth has to be checked before the
  // recursion uses up the stack.
  EXPECT_EQ(job.status, TDicomDataset::kReadStopped);
  EXPECT_EQ(job.text, "Errror while loading data set. Message: Sequence nesting deeper than 64 levels.");
}

}  // namespace
