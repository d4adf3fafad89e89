/*
 * Tests the DICOM upper layer codec against bytes assembled by hand. B builds the expected PDUs,
 * Written captures what the codec writes and Body cuts off the 6-byte header, since the codec's
 * readers start at the body. The tests cover associate, release, abort, reject and message PDUs,
 * then user identity, the separate send and receive limits, and fragmenting. Malformed and
 * randomly damaged input must end in EDULException with the stream still inside the body. The
 * registries are built before the first test, because the codec and the transfer syntax lists
 * depend on them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "dicom/data/DicomRegistries.h"
#include "dicom/data/TransferSyntax.h"
#include "dicom/network/DULCommon.h"
#include "platform/Stream.h"

namespace {

// The codec reads the process-wide registries; build them once.
class RegistriesEnvironment : public ::testing::Environment {
 public:
  // Runs once before the first test, TearDown once after the last. The framework owns the
  // registered object and deletes it, so nothing here does.
  void SetUp() override { CreateDicomRegistries(); }
  void TearDown() override { DestroyDicomRegistries(); }
};
::testing::Environment* const registries = ::testing::AddGlobalTestEnvironment(new RegistriesEnvironment);

// Hand-assembled bytes: hex pairs, texts, AE fields and zero runs.
class B {
 public:
  // Spaces may stand between pairs but not inside one, as two characters are taken at a time. Each
  // call returns the builder, so calls chain in the order of the bytes.
  B& h(std::string_view hex) {
    for (std::size_t i = 0; i < hex.size();) {
      if (hex[i] == ' ') {
        ++i;
        continue;
      }
      bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
      i += 2;
    }
    return *this;
  }
  B& s(std::string_view text) {
    bytes += text;
    return *this;
  }
  // The title may have at most 16 characters; a longer one would wrap the unsigned subtraction and
  // make the string constructor throw.
  B& ae(std::string_view title) {
    bytes += std::string(title) + std::string(16 - title.size(), ' ');
    return *this;
  }
  B& z(std::size_t count) {
    bytes += std::string(count, '\0');
    return *this;
  }
  std::string bytes;
};

// Comparing hex text instead of raw bytes makes a failed expectation readable: the bytes 5 and 0
// become "05 00".
std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a byte from 80H up would otherwise be a negative index into the digits where
  // char is signed.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Returns a copy of the bytes, since the stream they were written to ends with this function.
// Exceptions from `write` pass through, which the EXPECT_THROW on WriteAbort needs.
std::string Written(const std::function<void(TStream&)>& write) {
  TMemoryStream stream;
  write(stream);
  return std::string(stream.View());
}

// The body of a PDU (what follows its 6-byte header) as a stream at 0.
TMemoryStream Body(const std::string& pdu) { return TMemoryStream(std::string_view(pdu).substr(6)); }

// Header fields of an A-ASSOCIATE-RQ or -AC body from "B" to "A".
B AssociateHead() { return std::move(B().h("00 01 00 00").ae("B").ae("A").z(32)); }

// Its sub-items take 8 + 11 + 6 = 25 bytes, the 19H in the golden PDUs. Changing a text here
// changes the lengths there as well.
TUserInfo SmallUserInfo(std::uint32_t maxLength) {
  TUserInfo info;
  info.ImplementationClassUID = "1.2.3.4";
  info.ImplementationVersionName = "V1";
  info.MaxLength = maxLength;
  return info;
}

// 17 characters, the 11H seen in front of it in the item lengths below.
const std::string kVerification = "1.2.840.10008.1.1";

// Lengths are nested, so a changed text must be followed outwards. The context item is 4 + 21 + 21
// + 23 + 23 = 92 (5CH). The whole body is 68 bytes of fixed fields, 25 of application context, 96
// of presentation context and 29 of user information, 218 in all (DAH).
const std::string kGoldenRQ = B().h("01 00 00 00 00 DA")
                                  .s(AssociateHead().bytes)
                                  .h("10 00 00 15")
                                  .s("1.2.840.10008.3.1.1.1")
                                  .h("20 00 00 5C 01 00 00 00")
                                  .h("30 00 00 11")
                                  .s("1.2.840.10008.1.1")
                                  .h("40 00 00 11")
                                  .s("1.2.840.10008.1.2")
                                  .h("40 00 00 13")
                                  .s("1.2.840.10008.1.2.1")
                                  .h("40 00 00 13")
                                  .s("1.2.840.10008.1.2.2")
                                  .h("50 00 00 19 51 00 00 04 00 00 40 00 52 00 00 07")
                                  .s("1.2.3.4")
                                  .h("55 00 00 02")
                                  .s("V1")
                                  .bytes;

// The accepted context holds 4 bytes and a 23-byte transfer syntax item, 27 in all (1BH). The
// refused one has just its 4 fixed bytes, ID 3 and result 3. With the other parts the body is 68 +
// 25 + 31 + 8 + 29 = 161 (A1H).
const std::string kGoldenAC = B().h("02 00 00 00 00 A1")
                                  .s(AssociateHead().bytes)
                                  .h("10 00 00 15")
                                  .s("1.2.840.10008.3.1.1.1")
                                  .h("21 00 00 1B 01 00 00 00 40 00 00 13")
                                  .s("1.2.840.10008.1.2.1")
                                  .h("21 00 00 04 03 00 03 00")
                                  .h("50 00 00 19 51 00 00 04 00 00 20 00 52 00 00 07")
                                  .s("1.2.3.4")
                                  .h("55 00 00 02")
                                  .s("V1")
                                  .bytes;

TEST(TDULCommon, AssociateRequestMatchesTheGoldenBytesBothWays) {
  TDULCommon writer;
  TRQPresantationContextList contexts;
  // The second argument 0 makes the list choose the transfer syntaxes itself; the golden bytes
  // hold the three it gives for this class.
  EXPECT_EQ(contexts.Add(kVerification, 0), 1);
  std::string written =
      Written([&](TStream& s) { writer.WriteAssociateRQ("B", "A", contexts, SmallUserInfo(16384), s); });
  EXPECT_EQ(Hex(written), Hex(kGoldenRQ));

  // A codec of its own, so the values its getters report come from the bytes read and not from the
  // writing above.
  TDULCommon reader;
  TRQPresantationContextList read;
  TUserInfo info;
  std::string called, calling;
  TMemoryStream body = Body(kGoldenRQ);
  reader.ReadAssociateRQ(body, read, info, called, calling);
  EXPECT_EQ(called, "B");
  EXPECT_EQ(calling, "A");
  EXPECT_EQ(reader.GetProtocolVersion(), 1);
  EXPECT_EQ(reader.GetApplicationContextName(), "1.2.840.10008.3.1.1.1");
  ASSERT_EQ(read.GetCount(), 1u);
  EXPECT_EQ(read.GetItem(0).ID, 1);
  EXPECT_EQ(read.GetItem(0).AbstractSyntax, kVerification);
  EXPECT_EQ(read.GetItem(0).TransferSyntaxes,
            (std::vector<std::string>{"1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2"}));
  EXPECT_EQ(info.MaxLength, 16384u);
  EXPECT_EQ(info.ImplementationClassUID, "1.2.3.4");
  EXPECT_EQ(info.ImplementationVersionName, "V1");
  EXPECT_EQ(info.IdentityType, 0);
  EXPECT_EQ(reader.GetMaxLength(), 16384);
}

TEST(TDULCommon, AssociateAcceptMatchesTheGoldenBytesBothWays) {
  TDULCommon writer;
  TACPresantationContextList contexts;
  contexts.Add(std::make_unique<TACPresantationContext>(1, pcrAcceptance, "1.2.840.10008.1.2.1"));
  // A refused context carries no transfer syntax, even when one is set.
  contexts.Add(
      std::make_unique<TACPresantationContext>(3, pcrAbstractSyntaxNotSupported, "1.2.840.10008.1.2"));
  std::string written =
      Written([&](TStream& s) { writer.WriteAssociateAC("B", "A", contexts, SmallUserInfo(8192), s); });
  EXPECT_EQ(Hex(written), Hex(kGoldenAC));

  TDULCommon reader;
  TACPresantationContextList read;
  TUserInfo info;
  std::string called, calling;
  TMemoryStream body = Body(kGoldenAC);
  reader.ReadAssociateAC(body, read, info, called, calling);
  EXPECT_EQ(called, B().ae("B").bytes);  // an AC's titles are not trimmed
  ASSERT_EQ(read.GetCount(), 2u);
  ASSERT_NE(read.FindByID(1), nullptr);
  EXPECT_EQ(read.FindByID(1)->TransferSyntax, "1.2.840.10008.1.2.1");
  ASSERT_NE(read.FindByID(3), nullptr);
  EXPECT_EQ(read.FindByID(3)->Result, pcrAbstractSyntaxNotSupported);
  EXPECT_EQ(read.FindByID(3)->TransferSyntax, "");
  // An ID that is not in the answer gives a null pointer, so a caller has to check before using
  // the result.
  EXPECT_EQ(read.FindByID(5), nullptr);
  EXPECT_EQ(reader.GetMaxLength(), 8192);
}

// Each case is a closure that writes one PDU and the hex text expected from it. Abort and reject
// take an index into kDULReasons, not the reason byte itself.
TEST(TDULCommon, ShortPDUsMatchTheGoldenBytes) {
  struct Case {
    std::string name;
    std::function<void(TStream&)> write;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"release RQ", [](TStream& s) { TDULCommon::WriteReleaseRQ(s); }, "05 00 00 00 00 04 00 00 00 00"},
      {"release RP", [](TStream& s) { TDULCommon::WriteReleaseRP(s); }, "06 00 00 00 00 04 00 00 00 00"},
  };
  // Expected reason byte for each index, with the expected source below. Index 3 gives an abort
  // ending in 02 04, index 9 a reject ending in 01 07.
  const char* values[] = {"00", "01", "02", "04", "05", "06", "01", "02", "03", "07", "01", "02", "01", "02"};
  const char* sources[] = {"02", "02", "02", "02", "02", "02", "01",
                           "01", "01", "01", "02", "02", "03", "03"};
  for (int i = 0; i < 6; ++i) {
    // The index is captured by value, because the writers run after this loop has ended.
    cases.push_back({"abort reason " + std::to_string(i),
                     [i](TStream& s) { TDULCommon::WriteAbort(2, i, s); },
                     std::string("07 00 00 00 00 04 00 00 02 ") + values[i]});
  }
  for (int i = 6; i < 14; ++i) {
    // The source passed in comes from kDULReasons while the expected one comes from the array
    // above, so a wrong source in that table shows as a mismatch.
    std::uint8_t source = kDULReasons[static_cast<std::size_t>(i)].source;
    cases.push_back({"reject reason " + std::to_string(i),
                     [i, source](TStream& s) { TDULCommon::WriteAssociateRJ(1, source, i, s); },
                     std::string("03 00 00 00 00 04 00 01 ") + sources[i] + " " + values[i]});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(Written(c.write)), c.expected);
  }
  // Index 14 is one past the last one tested above and must raise instead of writing some other
  // reason.
  EXPECT_THROW(Written([](TStream& s) { TDULCommon::WriteAbort(2, 14, s); }), EDULException);

  // Reading the body has to consume its 4 reserved bytes, or the stream would be left in the
  // middle of the PDU.
  TMemoryStream releaseBody(B().z(4).bytes);
  TDULCommon::ReadReleaseBody(releaseBody);
  EXPECT_EQ(releaseBody.GetPosition(), 4);
}

TEST(TDULCommon, MessagePDUsMatchTheGoldenBytesBothWays) {
  TDULCommon codec;
  TMemoryStream command("ABCD"), dataset("xyz");
  std::string written = Written([&](TStream& s) { codec.WriteMessagePDUs(command, &dataset, s, 5); });
  // Four bytes of command and 2 of PDV header make the inner length 6; the 4 bytes of that length
  // field make the outer one 10. Control 03 is the last command fragment, 02 the last data set
  // fragment. "xyz" is padded with a zero to an even length.
  EXPECT_EQ(Hex(written),
            "04 00 00 00 00 0A 00 00 00 06 05 03 41 42 43 44 "
            "04 00 00 00 00 0A 00 00 00 06 05 02 78 79 7A 00");

  TMemoryStream readCommand, readDataset;
  std::uint8_t contextID = 0;
  // Each PDU takes 16 bytes, so the bodies of 10 bytes start at 6 and at 16 + 6 = 22.
  TMemoryStream first(std::string_view(written).substr(6, 10));
  EXPECT_TRUE(codec.ReadPData(first, &readCommand, &readDataset, contextID));  // the data set saw no fragment
  TMemoryStream second(std::string_view(written).substr(22, 10));
  EXPECT_TRUE(codec.ReadPData(second, &readCommand, &readDataset, contextID));
  EXPECT_EQ(contextID, 5);
  EXPECT_EQ(readCommand.View(), "ABCD");
  // The length is given explicitly, since the literal would otherwise end at its zero byte and
  // hide the padding.
  EXPECT_EQ(readDataset.View(), std::string_view("xyz\0", 4));

  // Only fragments that are not the last: the message is not complete.
  TMemoryStream partial(B().h("00 00 00 04 07 00 61 62 00 00 00 04 07 01 63 64").bytes);
  TMemoryStream c2, d2;
  // Control 00 sends "ab" to the data set and 01 sends "cd" to the command. Neither has the
  // last-fragment bit 02, yet the fragments and the context ID are already handed over.
  EXPECT_FALSE(codec.ReadPData(partial, &c2, &d2, contextID));
  EXPECT_EQ(contextID, 7);
  EXPECT_EQ(c2.View(), "cd");
  EXPECT_EQ(d2.View(), "ab");
}

TEST(TDULCommon, AETitlesAreCutAndPaddedWithSpaces) {
  TDULCommon codec;
  TRQPresantationContextList contexts;
  TUserInfo info;
  std::string pdu = Written(
      [&](TStream& s) { codec.WriteAssociateRQ("ABCDEFGHIJKLMNOPQRST", "SHORT", contexts, info, s); });
  // The called title starts at 10, after the 6-byte header and 4 bytes of version and reserved
  // field; the calling title follows 16 bytes later. Twenty letters are cut to 16.
  EXPECT_EQ(pdu.substr(10, 16), "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(pdu.substr(26, 16), "SHORT           ");

  // Readers trim spaces, zeros and control bytes at both ends.
  std::string padded =
      B().h("00 01 00 00").h("00 20").s("CALLED").z(8).h("09").s(" CALLING\t").z(6).z(32).bytes;
  TMemoryStream body(padded);
  TRQPresantationContextList read;
  std::string called, calling;
  // The body ends after the fixed fields, which the reader accepts: it does not insist on any
  // items.
  codec.ReadAssociateRQ(body, read, info, called, calling);
  EXPECT_EQ(called, "CALLED");
  EXPECT_EQ(calling, "CALLING");
}

// Each case appends items to valid fixed fields, and its check looks at what the reader made of
// them. An ASSERT inside a check leaves that check alone, so the remaining cases still run.
TEST(TDULCommon, ItemsThatReadersAcceptAsPeersSendThem) {
  struct Case {
    const char* name;
    std::string items;  // after the fixed RQ fields
    std::function<void(const TRQPresantationContextList&, const TUserInfo&)> check;
  };
  const Case cases[] = {
      {"UIDs padded with a zero byte or a space",
       B().h("20 00 00 46 01 00 00 00 30 00 00 12")
           .s(kVerification)
           .z(1)
           .h("40 00 00 12")
           .s("1.2.840.10008.1.2 ")
           .h("40 00 00 12")
           .s(" 1.2.840.10008.1.2")
           .bytes,
       [](const TRQPresantationContextList& contexts, const TUserInfo&) {
         // Padding is trimmed at both ends. The two transfer syntaxes become equal that way, and
         // the reader keeps both instead of merging them.
         ASSERT_EQ(contexts.GetCount(), 1u);
         EXPECT_EQ(contexts.GetItem(0).AbstractSyntax, kVerification);
         EXPECT_EQ(contexts.GetItem(0).TransferSyntaxes,
                   (std::vector<std::string>{"1.2.840.10008.1.2", "1.2.840.10008.1.2"}));
       }},
      {"user name identity followed by more sub-items",
       B().h("50 00 00 1C 51 00 00 04 00 00 20 00 58 00 00 0A 01 01 00 04")
           .s("user")
           .h("00 00 55 00 00 02")
           .s("V9")
           .bytes,
       [](const TRQPresantationContextList&, const TUserInfo& info) {
         // The identity is 10 bytes long: type, response flag, a length and "user", then an empty
         // secondary field. The version name after it is found only if exactly those 10 bytes were
         // consumed.
         EXPECT_EQ(info.IdentityType, 1);
         EXPECT_EQ(info.PositiveResponseRequested, 1);
         EXPECT_EQ(info.IdentityPrimaryField, "user");
         EXPECT_EQ(info.ImplementationVersionName, "V9");
         EXPECT_EQ(info.MaxLength, 8192u);
       }},
      {"user name and passcode", B().h("50 00 00 0C 58 00 00 08 02 00 00 01").s("u").h("00 01").s("p").bytes,
       [](const TRQPresantationContextList&, const TUserInfo& info) {
         EXPECT_EQ(info.IdentityType, 2);
         EXPECT_EQ(info.IdentityPrimaryField, "u");
         EXPECT_EQ(info.IdentitySecondaryField, "p");
       }},
      {"Kerberos ticket read past and dropped",
       B().h("50 00 00 13 58 00 00 0B 03 01 00 05").s("TICKT").h("00 00 55 00 00 00").bytes,
       [](const TRQPresantationContextList&, const TUserInfo& info) {
         // The type is kept although the 5 ticket bytes are dropped, so a caller can still tell
         // which kind of identity was offered.
         EXPECT_EQ(info.IdentityType, 3);
         EXPECT_EQ(info.IdentityPrimaryField, "");
         EXPECT_EQ(info.ImplementationVersionName, "");
       }},
      {"asynchronous window and extended negotiation ignored, roles kept",
       B().h("50 00 00 3A 53 00 00 04 00 01 00 01 56 00 00 15 00 11")
           .s(kVerification)
           .h("01 00")
           .h("54 00 00 15 00 11")
           .s(kVerification)
           .h("00 01")
           .bytes,
       [](const TRQPresantationContextList&, const TUserInfo& info) {
         ASSERT_EQ(info.SubItems.GetCount(), 1u);
         // A cast to a reference throws when the kept item is of another kind, which fails the
         // test instead of reading a wrong object.
         const auto& role = dynamic_cast<const TRoleSubItem&>(info.SubItems.GetItem(0));
         EXPECT_EQ(role.SOPClassUID, kVerification);
         EXPECT_FALSE(role.SCURole);
         EXPECT_TRUE(role.SCPRole);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TDULCommon codec;
    TRQPresantationContextList contexts;
    TUserInfo info;
    // Emptied so that a name seen by a check can come only from the bytes read, not from a
    // default.
    info.ImplementationVersionName.clear();
    std::string called, calling;
    TMemoryStream body(AssociateHead().bytes + c.items);
    ASSERT_NO_THROW(codec.ReadAssociateRQ(body, contexts, info, called, calling));
    // The readers must end exactly at the end of the body: a skipped sub-item that is stepped over
    // wrongly would show here.
    EXPECT_EQ(body.GetPosition(), body.GetSize());
    c.check(contexts, info);
  }
}

TEST(TDULCommon, UserIdentityIsWrittenOnlyInRequests) {
  struct Case {
    const char* name;
    std::uint8_t type;
    std::string identity;  // expected 58H sub-item, empty for none
  };
  const Case cases[] = {
      {"none", uitNone, ""},
      {"user name", uitUserName, B().h("58 00 00 0A 01 00 00 04").s("user").h("00 00").bytes},
      {"user name and passcode", uitUserNameAndPasscode,
       B().h("58 00 00 0C 02 00 00 04").s("user").h("00 02").s("pw").bytes},
      {"Kerberos", uitKerberos, B().h("58 00 00 0A 03 01 00 04").s("user").h("00 00").bytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TUserInfo info = SmallUserInfo(16384);
    // Both fields are filled in for each type, so the type alone decides what goes out: the user
    // name case must write an empty secondary field even though "pw" is set.
    info.IdentityType = c.type;
    info.SetIdentityPrimaryField("user");
    info.SetIdentitySecondaryField("pw");
    info.SubItems.AddRoleSelection("1.2", true, false);
    info.SubItems.AddExtendedNegotiation("1.3", false, true);
    // What requests and answers share, in the order it is written. A role item of 7 bytes is a
    // 2-byte UID length, "1.2" and the two role flags.
    std::string common = B().h("51 00 00 04 00 00 40 00 52 00 00 07")
                             .s("1.2.3.4")
                             .h("54 00 00 07 00 03")
                             .s("1.2")
                             .h("01 00 56 00 00 07 00 03")
                             .s("1.3")
                             .h("00 01 55 00 00 02")
                             .s("V1")
                             .bytes;
    std::string rq = Written([&](TStream& s) { info.WriteRQ(s); });
    std::string ac = Written([&](TStream& s) { info.WriteAC(s); });
    std::string body = common + c.identity;
    // The first 4 bytes are the header of the user information item, whose length differs between
    // the two forms. The identity comes last in a request and is missing from an answer.
    EXPECT_EQ(Hex(rq.substr(4)), Hex(body));
    EXPECT_EQ(Hex(ac.substr(4)), Hex(common));

    TUserInfo read;
    // ReadRQ starts at the item header, so it gets all of `rq`, not the part compared above.
    TMemoryStream stream(rq);
    read.ReadRQ(stream);
    EXPECT_EQ(read.IdentityType, c.type);
    EXPECT_EQ(read.SubItems.GetCount(), 1u);  // the extended negotiation is skipped
  }
  TUserInfo info;
  info.IdentityType = uitUserName;
  info.SubItems.AddRoleSelection("1.2", true, true);
  // Clear does not leave the fields empty: it drops identity and sub-items and puts the default
  // length, version name and class UID back.
  info.Clear();
  EXPECT_EQ(info.IdentityType, uitNone);
  EXPECT_EQ(info.SubItems.GetCount(), 0u);
  EXPECT_EQ(info.MaxLength, 16384u);
  EXPECT_EQ(info.ImplementationVersionName, "3.1.0");
  // Just the last 15 characters are compared, so the root in front may be anything that keeps the
  // UID within the 64 characters DICOM allows.
  EXPECT_EQ(info.ImplementationClassUID.substr(info.ImplementationClassUID.size() - 15), ".20210618.3.1.0");
  EXPECT_LE(info.ImplementationClassUID.size(), 64u);
}

// Each case is broken in one place and must raise EDULException with the exact message, so an
// error raised for a different reason fails as well.
TEST(TDULCommon, MalformedInputRaisesWithoutReadingPastTheBody) {
  // Chooses the call that reads the body. PDataCommandOnly differs from PData in passing no data
  // set stream.
  enum Reader { RQ, AC, PData, PDataCommandOnly, Release };
  struct Case {
    const char* name;
    Reader reader;
    std::string body;
    const char* message;
  };
  const std::string head = AssociateHead().bytes;
  // An inner length is checked against the item around it, not just against the body. In the case
  // of the identity field longer than its sub-item, the field claims 16 bytes inside a sub-item of
  // 8, and the text after it makes the body long enough. A reader that looked only at the end of
  // the body would accept it.
  const Case cases[] = {
      {"fixed fields cut short", RQ, B().h("00 01 00").bytes, "Stream too short."},
      {"item header cut short", RQ, head + B().h("10 00 00").bytes, "Stream too short."},
      {"item longer than the body", RQ, head + B().h("10 00 00 15").s("1.2.840").bytes, "Stream too short."},
      {"unknown item type", RQ, head + B().h("30 00 00 00").bytes, "Unexpected item type."},
      {"answer context in a request", RQ, head + B().h("21 00 00 04 01 00 00 00").bytes,
       "Unexpected item type."},
      {"request context in an answer", AC, head + B().h("20 00 00 04 01 00 00 00").bytes,
       "Unexpected item type."},
      {"abstract syntax longer than its item", RQ,
       head + B().h("20 00 00 08 01 00 00 00 30 00 00 11").s(kVerification).bytes, "Stream too short."},
      {"sub-item header cut short", RQ, head + B().h("50 00 00 02 51 00").bytes, "Stream too short."},
      {"maximum length shorter than 4 bytes", RQ, head + B().h("50 00 00 06 51 00 00 02 40 00").bytes,
       "Stream too short."},
      {"identity field longer than its sub-item", RQ,
       head +
           B().h("50 00 00 0C 58 00 00 08 02 00 00 10").s("u").h("00 01").s("p").s("more bytes here").bytes,
       "Stream too short."},
      {"identity without its secondary length", RQ,
       head + B().h("50 00 00 0B 58 00 00 07 01 00 00 03").s("usr").bytes, "Stream too short."},
      {"role UID longer than its sub-item", RQ,
       head + B().h("50 00 00 0A 54 00 00 06 00 20").s("1.2").h("01").bytes, "Stream too short."},
      {"answer context shorter than its fields", AC, head + B().h("21 00 00 02 01 00 03 00").bytes,
       "Stream too short."},
      {"accepted context without its syntax", AC, head + B().h("21 00 00 04 01 00 00 00").bytes,
       "Stream too short."},
      {"release body cut short", Release, B().h("00 00 00").bytes, "Stream too short."},
      {"PDV length cut short", PData, B().h("00 00").bytes, "Stream too short."},
      {"PDV beyond the receive limit", PData, B().h("00 00 40 01 01 03").bytes, "PDV size is too big"},
      {"PDV longer than the body", PData, B().h("00 00 00 10 01 03 41 42").bytes, "Stream too short."},
      {"PDV without its header bytes", PData, B().h("00 00 00 01 01").bytes, "Stream too short."},
      {"unknown control header", PData, B().h("00 00 00 02 01 04").bytes,
       "Unknown PDV message control header"},
      {"data fragment while collecting a command", PDataCommandOnly, B().h("00 00 00 03 01 00 41").bytes,
       "Unexpected data set fragment."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TDULCommon codec;
    TMemoryStream body(c.body);
    TRQPresantationContextList rq;
    TACPresantationContextList ac;
    TUserInfo info;
    std::string called, calling;
    TMemoryStream command, dataset;
    std::uint8_t contextID = 0;
    try {
      switch (c.reader) {
        case RQ:
          codec.ReadAssociateRQ(body, rq, info, called, calling);
          break;
        case AC:
          codec.ReadAssociateAC(body, ac, info, called, calling);
          break;
        case PData:
          // The limit is tested before the bytes are looked for: a PDV of 4001H, one more than
          // 16384, is reported as too big although the body is also far too short for it.
          codec.ReadPData(body, &command, &dataset, contextID);
          break;
        case PDataCommandOnly:
          // Without a data set stream a data fragment has nowhere to go, so control 00 has to
          // raise.
          codec.ReadPData(body, &command, nullptr, contextID);
          break;
        case Release:
          TDULCommon::ReadReleaseBody(body);
          break;
      }
      // Reached only when the reader returned normally. An exception of another type is not caught
      // below and fails the test too.
      ADD_FAILURE() << "read without error";
    } catch (const EDULException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // Holds after a failure as well: the reader must not move the position past the end before it
    // raises.
    EXPECT_LE(body.GetPosition(), body.GetSize());
  }
}

TEST(TDULCommon, MoreThan128ProposedContextsAreRead) {
  TRQPresantationContextList contexts;
  // IDs are the odd numbers 2i + 1 kept in one byte, so index 127 gets 255 and index 128 would be
  // 257, which becomes 1.
  for (int i = 0; i < 200; ++i) contexts.Add("1.2.3." + std::to_string(i), 0);
  EXPECT_EQ(contexts.GetItem(127).ID, 255);
  EXPECT_EQ(contexts.GetItem(128).ID, 1);  // one byte: the IDs start over
  TDULCommon codec;
  std::string pdu = Written([&](TStream& s) { codec.WriteAssociateRQ("B", "A", contexts, TUserInfo(), s); });
  TMemoryStream body = Body(pdu);
  TRQPresantationContextList read;
  TUserInfo info;
  std::string called, calling;
  codec.ReadAssociateRQ(body, read, info, called, calling);
  ASSERT_EQ(read.GetCount(), 200u);
  EXPECT_EQ(read.GetItem(199).AbstractSyntax, "1.2.3.199");
  // 2 * 199 + 1 = 399, less 256 is 143. IDs repeat in such a list, so the test looks contexts up
  // by index.
  EXPECT_EQ(read.GetItem(199).ID, 143);
}

TEST(TRQPresantationContextList, IDsAndTransferSyntaxes) {
  TRQPresantationContextList contexts;
  EXPECT_EQ(contexts.Add(kVerification, 0), 1);
  EXPECT_EQ(contexts.Add("1.2.840.10008.5.1.4.1.1.2", 0), 3);  // CT Image Storage
  EXPECT_EQ(contexts.Add("1.2.840.10008.5.1.4.1.1.2", 1), 5);
  auto ready = std::make_unique<TRQPresantationContext>("1.2.3");
  ready->ID = 77;
  // A context that brings its own ID keeps it and does not move the counter. The next one gets 7,
  // following 5, where numbering by position would have given 9.
  EXPECT_EQ(contexts.AddContext(std::move(ready)), 77);
  EXPECT_EQ(contexts.AddContext(std::make_unique<TRQPresantationContext>("1.2.4")), 7);

  // Collected in registry order, which the comparison below also requires of the contexts.
  std::vector<std::string> decodable, encodable;
  const TTransferSyntaxList& registry = TransferSyntaxes();
  for (std::size_t i = 0; i < registry.GetCount(); ++i) {
    const TTransferSyntaxObject& syntax = registry.GetItem(i);
    if (registry.CanDecodeUID(syntax.UID)) decodable.push_back(syntax.UID);
    if (registry.CanEncodeUID(syntax.UID)) encodable.push_back(syntax.UID);
  }
  // An empty registry would make the comparison with the decodable list pass without testing
  // anything.
  ASSERT_FALSE(decodable.empty());
  EXPECT_EQ(contexts.GetItem(0).TransferSyntaxes,
            (std::vector<std::string>{"1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2"}));
  // The second argument of Add picks the list for this class: 0 proposes what can be decoded, for
  // receiving, and 1 what can be encoded, for sending. Verification, added with 0, gets just the
  // three uncompressed syntaxes.
  EXPECT_EQ(contexts.GetItem(1).TransferSyntaxes, decodable);
  EXPECT_EQ(contexts.GetItem(2).TransferSyntaxes, encodable);

  // Clearing also resets the numbering, so the next context gets ID 1 again.
  contexts.Clear();
  EXPECT_EQ(contexts.GetCount(), 0u);
  EXPECT_EQ(contexts.Add(kVerification, 0), 1);
}

// The length a peer announces limits what is sent to it, but does not raise that above 16384. Zero
// means no limit and must not be taken as the smallest value.
TEST(TDULCommon, MaximumLengthNegotiation) {
  struct Case {
    const char* name;
    // What the peer announces and the send limit expected from it. FFFFFFFFH would be -1 as a
    // signed 32-bit number, so it must be compared before it is narrowed.
    std::uint32_t peer;
    std::int32_t sendLimit;
  };
  const Case cases[] = {
      {"smaller", 8192, 8192},
      {"no limit", 0, 16384},
      {"larger", 65536, 16384},
      {"beyond 31 bits", 0xFFFFFFFFu, 16384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both association PDUs carry the field, and reading either has to set the limit the same way.
    for (bool request : {true, false}) {
      TDULCommon writer, reader;
      TUserInfo peer = SmallUserInfo(c.peer);
      std::string pdu = Written([&](TStream& s) {
        if (request) {
          writer.WriteAssociateRQ("B", "A", TRQPresantationContextList(), peer, s);
        } else {
          writer.WriteAssociateAC("B", "A", TACPresantationContextList(), peer, s);
        }
      });
      TMemoryStream body = Body(pdu);
      TRQPresantationContextList rq;
      TACPresantationContextList ac;
      TUserInfo info;
      std::string called, calling;
      if (request) {
        reader.ReadAssociateRQ(body, rq, info, called, calling);
      } else {
        reader.ReadAssociateAC(body, ac, info, called, calling);
      }
      EXPECT_EQ(reader.GetMaxLength(), c.sendLimit);
      // The user information keeps the number as the peer sent it, also 0, while the codec holds
      // the limit worked out from it.
      EXPECT_EQ(info.MaxLength, c.peer);
      reader.ResetMaxLength();
      EXPECT_EQ(reader.GetMaxLength(), 16384);
    }
  }
}

// The two directions have limits of their own: the peer's answer lowers what the requestor may
// send, and what the requestor announced goes on deciding what it accepts.
TEST(TDULCommon, TheAnnouncedLimitStaysTheReceiveLimitAfterASmallerAnswer) {
  TDULCommon requestor;
  std::string rq = Written([&](TStream& s) {
    requestor.WriteAssociateRQ("B", "A", TRQPresantationContextList(), SmallUserInfo(16384), s);
  });
  TDULCommon acceptor;
  std::string ac = Written([&](TStream& s) {
    acceptor.WriteAssociateAC("B", "A", TACPresantationContextList(), SmallUserInfo(8192), s);
  });
  TMemoryStream acBody = Body(ac);
  TACPresantationContextList contexts;
  TUserInfo info;
  std::string called, calling;
  requestor.ReadAssociateAC(acBody, contexts, info, called, calling);
  EXPECT_EQ(requestor.GetMaxLength(), 8192);
  EXPECT_EQ(requestor.GetReceiveMaxLength(), 16384u);

  // The acceptor, unaware of the requestor's smaller answer, sends PDVs up
  // to the 16384 the requestor announced.
  TDULCommon bigSender;
  // 16000 bytes fit in one PDV of 16002, which lies between the two limits of 8192 and 16384. The
  // same PDU can therefore be accepted on one side and refused on the other.
  TMemoryStream command(std::string(16000, 'c'));
  std::string pdu = Written([&](TStream& s) { bigSender.WriteMessagePDUs(command, nullptr, s, 1); });
  TMemoryStream body = Body(pdu);
  TMemoryStream readCommand;
  std::uint8_t contextID = 0;
  EXPECT_TRUE(requestor.ReadPData(body, &readCommand, nullptr, contextID));
  EXPECT_EQ(readCommand.GetSize(), 16000);

  // The acceptor announced 8192, so it refuses the same PDV.
  TMemoryStream again = Body(pdu);
  EXPECT_THROW(acceptor.ReadPData(again, &readCommand, nullptr, contextID), EDULException);
}

// Splits a run of PDUs and feeds each body to ReadPData; answers the last result.
bool ReadAllPDUs(const TDULCommon& codec, std::string_view pdus, TStream& command, TStream& dataset,
                 std::vector<std::uint32_t>& bodyLengths) {
  // An empty run answers false. Checks here use EXPECT, since ASSERT can't be used in a function
  // that returns a value.
  bool complete = false;
  while (!pdus.empty()) {
    EXPECT_EQ(static_cast<unsigned char>(pdus[0]), ptPDataTF);
    std::uint32_t length = 0;
    for (int i = 2; i < 6; ++i)
      length = length << 8 | static_cast<unsigned char>(pdus[static_cast<std::size_t>(i)]);
    bodyLengths.push_back(length);
    TMemoryStream body(pdus.substr(6, length));
    std::uint8_t contextID = 0;
    // Overwritten for each PDU, so an earlier true does not count. Callers must write with context
    // ID 9, which the check below expects.
    complete = codec.ReadPData(body, &command, &dataset, contextID);
    EXPECT_EQ(contextID, 9);
    pdus.remove_prefix(6 + length);
  }
  return complete;
}

// The step 31 is odd, so all 256 byte values occur before the pattern repeats, and a lost or
// shifted byte shows in the comparison. From 'c' the values run 99, 130, 161.
std::string Pattern(std::int64_t size, char seed) {
  std::string bytes(static_cast<std::size_t>(size), '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(seed + i * 31);
  return bytes;
}

TEST(TDULCommon, WrittenMessagesReadBackWhole) {
  const std::int64_t max = 16384;
  // A fragment holds at most max - 6 = 16378 bytes, as 4 bytes of length, the context ID and the
  // control byte share the PDU body with it. The sizes lie just below, at and just above that,
  // with nothing, one byte and several PDUs besides.
  const std::int64_t sizes[] = {0, 1, max - 7, max - 6, max - 5, 3 * max};
  for (bool pduByPdu : {false, true}) {
    for (std::int64_t size : sizes) {
      SCOPED_TRACE(std::string(pduByPdu ? "WriteNextPDU " : "WriteMessagePDUs ") + std::to_string(size));
      TDULCommon codec;
      // Different seeds reveal fragments that land in the wrong stream. Two more bytes keep the
      // data set from being empty and keep its parity equal to the command's.
      std::string commandBytes = Pattern(size, 'c'), datasetBytes = Pattern(size + 2, 'd');
      TMemoryStream command(commandBytes), dataset(datasetBytes);
      std::string pdus;
      if (pduByPdu) {
        // WriteNextPDU carries on where the call before stopped and returns true with the last
        // PDU. Each PDU comes in a stream set back to its start, ready for sending.
        for (bool done = false; !done;) {
          TMemoryStream one;
          done = codec.WriteNextPDU(&command, &dataset, one, 9);
          EXPECT_EQ(one.GetPosition(), 0);
          pdus += one.View();
        }
      } else {
        pdus = Written([&](TStream& s) { codec.WriteMessagePDUs(command, &dataset, s, 9); });
      }
      TMemoryStream readCommand, readDataset;
      std::vector<std::uint32_t> lengths;
      EXPECT_TRUE(ReadAllPDUs(codec, pdus, readCommand, readDataset, lengths));
      // An odd length gains one zero byte, so what is read back may be a byte longer than what was
      // written.
      auto padded = [](std::string bytes) { return bytes.size() % 2 ? bytes + '\0' : bytes; };
      EXPECT_EQ(readCommand.View(), padded(commandBytes));
      EXPECT_EQ(readDataset.View(), padded(datasetBytes));
      // The bound differs: WriteMessagePDUs may fill the body up to 16384, while WriteNextPDU must
      // stay within 16378.
      for (std::uint32_t length : lengths)
        EXPECT_LE(length, static_cast<std::uint32_t>(pduByPdu ? max - 6 : max));
    }
  }
}

// A command that announces a data set is followed by one, also when the
// data set is empty; without one the message ends with the command.
TEST(TDULCommon, AnnouncedDataSetIsSentEvenWhenEmpty) {
  struct Case {
    std::string name;
    bool withDataset;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty data set", true,
       "04 00 00 00 00 0A 00 00 00 06 09 03 41 42 43 44 04 00 00 00 00 06 00 00 00 02 09 02"},
      {"no data set", false, "04 00 00 00 00 0A 00 00 00 06 09 03 41 42 43 44"},
  };
  for (const Case& c : cases) {
    for (bool pduByPdu : {false, true}) {
      SCOPED_TRACE(c.name + (pduByPdu ? " PDU by PDU" : " whole"));
      TDULCommon codec;
      TMemoryStream command("ABCD"), dataset;
      // A null pointer means that no data set follows. An empty stream still gives a PDV of length
      // 2 with control 02, so the receiver sees the data set end.
      TMemoryStream* data = c.withDataset ? &dataset : nullptr;
      std::string pdus;
      if (pduByPdu) {
        int calls = 0;
        // The count stops the loop should WriteNextPDU never report the end, for instance by
        // sending the empty data set again and again.
        for (bool done = false; !done && ++calls < 10;) {
          TMemoryStream one;
          done = codec.WriteNextPDU(&command, data, one, 9);
          pdus += one.View();
        }
        // The end is reported along with the last PDU, not by a further call that yields nothing.
        EXPECT_EQ(calls, c.withDataset ? 2 : 1);
      } else {
        pdus = Written([&](TStream& s) { codec.WriteMessagePDUs(command, data, s, 9); });
      }
      EXPECT_EQ(Hex(pdus), c.expected);
      TMemoryStream readCommand, readDataset;
      std::vector<std::uint32_t> lengths;
      EXPECT_TRUE(ReadAllPDUs(codec, pdus, readCommand, readDataset, lengths));
      EXPECT_EQ(readDataset.GetSize(), 0);
    }
  }
}

TEST(TDULCommon, FragmentsFillTheMaximumLength) {
  TDULCommon codec;
  TMemoryStream command(Pattern(16379, 'c'));
  std::string pdus = Written([&](TStream& s) { codec.WriteMessagePDUs(command, nullptr, s, 1); });
  // 16378 bytes, then 1 byte padded to 2 with the last-fragment bit.
  ASSERT_EQ(pdus.size(), 12 + 16378 + 12 + 2u);
  // 4000H is the full 16384, and 3FFCH is 16378 bytes of data plus 2. Control 01 marks a command
  // fragment with more to come.
  EXPECT_EQ(Hex(pdus.substr(0, 12)), "04 00 00 00 40 00 00 00 3F FC 01 01");
  EXPECT_EQ(Hex(pdus.substr(12 + 16378, 12)), "04 00 00 00 00 08 00 00 00 04 01 03");
  EXPECT_EQ(pdus.back(), '\0');

  // A peer that announces a limit too small for any data still gets progress.
  codec.SetMaxLength(4);
  TMemoryStream tiny("ab");
  // A limit of 4 does not even cover the 6 bytes of PDV header, so one data byte goes into each
  // PDU. That gives 6 + 6 + 1 = 13 bytes for "a" and 14 for "b" with its padding.
  pdus = Written([&](TStream& s) { codec.WriteMessagePDUs(tiny, nullptr, s, 1); });
  EXPECT_EQ(pdus.size(), 13 + 14u);  // the last byte is padded
}

TEST(TDULCommon, DamagedRequestsAndAnswersFailOnlyWithFormatErrors) {
  // Seeded damage to the golden PDUs: cut, changed and inserted bytes. Every
  // outcome is either a clean read or EDULException, never another failure
  // or a read past the body.
  std::mt19937 random(20240601);
  const std::string goldens[] = {kGoldenRQ, kGoldenAC};
  // Requests and answers take turns, and the fixed seed gives the same damage on each run, so a
  // round number in a failure can be repeated.
  for (int round = 0; round < 4000; ++round) {
    bool request = round % 2 == 0;
    std::string body = goldens[request ? 0 : 1].substr(6);
    int damages = 1 + static_cast<int>(random() % 4);
    // A cut at position 0 empties the body; the loop must stop then, because the remainder by a
    // size of zero is undefined.
    for (int d = 0; d < damages && !body.empty(); ++d) {
      std::size_t at = random() % body.size();
      switch (random() % 3) {
        case 0:
          body.resize(at);
          break;
        case 1:
          body[at] = static_cast<char>(random());
          break;
        default:
          body.insert(at, 1, static_cast<char>(random()));
      }
    }
    TMemoryStream stream(body);
    TDULCommon codec;
    TRQPresantationContextList rq;
    TACPresantationContextList ac;
    TUserInfo info;
    std::string called, calling;
    // Only EDULException is caught, so an error from the standard library, such as a failed
    // allocation or a bad index, escapes and fails the test.
    try {
      if (request) {
        codec.ReadAssociateRQ(stream, rq, info, called, calling);
      } else {
        codec.ReadAssociateAC(stream, ac, info, called, calling);
      }
    } catch (const EDULException&) {
    }
    // Checked after clean reads and after failures alike. It stops at the first bad round and
    // names it.
    ASSERT_LE(stream.GetPosition(), stream.GetSize()) << "round " << round;
  }
}

}  // namespace
