// Hash trees over table rows: placement by ID bytes, XOR sums and counts,
// node paths, the child-hash block and the stored stream form.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "db/HashTree.h"
#include "platform/Stream.h"

namespace {

// A 40-digit text whose first byte is `first` and whose other digits come
// from `fill`.
std::string Hex40(const std::string& first, char fill = '0') {
  // Hex40("12", 'C') is "12" followed by 38 times C. The first part must not be longer than 40
  // characters, since the unsigned subtraction would wrap around.
  return first + std::string(40 - first.size(), fill);
}

// A text that cannot be decoded fails the test but does not stop it: ASSERT_TRUE cannot be used in
// a function that returns a value.
THashDigest Digest(const std::string& text) {
  THashDigest digest;
  EXPECT_TRUE(DecodeHashDigest(text, digest)) << text;
  return digest;
}

// Turns a tree into bytes, so that two trees, or one tree before and after a call, can be compared
// in one step.
std::string Saved(const THashTree& tree) {
  TMemoryStream stream;
  tree.Save(stream);
  return std::string(stream.View());
}

// Every node of `b` has the hash, count, depth and leaf flag of the node of
// `a` at the same place.
void ExpectSameNodes(const THashNode& a, const THashNode& b, const std::string& path = "") {
  SCOPED_TRACE("path " + path);
  // A failed ASSERT leaves only this level of the recursion; the caller goes on with the next
  // child. The leaf flags are compared before the children are visited, so both nodes are known to
  // have children by then.
  ASSERT_EQ(a.Hash(), b.Hash());
  ASSERT_EQ(a.Count(), b.Count());
  ASSERT_EQ(a.Depth(), b.Depth());
  ASSERT_EQ(a.IsLeaf(), b.IsLeaf());
  if (a.IsLeaf()) return;
  for (int i = 0; i < THashNode::kChildCount; ++i) {
    ExpectSameNodes(*a.GetChild(i), *b.GetChild(i), path + std::to_string(i) + "/");
  }
}

// The order is the number of ID bytes that choose a child. With order 2, 0001 and 0002 share the
// node 00 but end in different leaves, so both answer 1, and the second ID starting with 0001
// answers 2. Upper and lower case digits mean the same byte: ff joins the leaf of FF.
TEST(HashTreeTest, AddAnswersTheCountOfTheLeafReached) {
  struct TCase {
    const char* name;
    int order;
    std::vector<std::string> ids;
    std::vector<int> counts;
  };
  const TCase cases[] = {
      {"order 0 is one leaf", 0, {Hex40("00"), Hex40("FF"), Hex40("7A")}, {1, 2, 3}},
      {"order 1 splits by the first byte",
       1,
       {Hex40("00"), Hex40("FF"), Hex40("00", 'F'), Hex40("ff", 'a')},
       {1, 1, 2, 2}},
      {"order 2 splits by the second byte too",
       2,
       {Hex40("0001"), Hex40("0002"), Hex40("0001", 'E')},
       {1, 1, 2}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    THashTree tree(c.order);
    for (size_t i = 0; i < c.ids.size(); ++i) {
      EXPECT_EQ(tree.Add(c.ids[i], Hex40("12", 'C')), c.counts[i]) << c.ids[i];
    }
    auto root = tree.LockRoot();
    // The root counts all rows, whichever leaf they reached.
    EXPECT_EQ(root->Count(), static_cast<int>(c.ids.size()));
    EXPECT_EQ(root->IsLeaf(), c.order == 0);
  }
}

// A node's hash is the XOR of the hashes of the rows below it. Child 255 holds B and A, and as B
// is all ones, the result is A with every bit flipped: 01 becomes FE. In the root the two A cancel
// out and B remains.
TEST(HashTreeTest, RowsLandInTheChildOfTheirIdByteAndHashesXorUp) {
  THashTree tree(1);
  const std::string hashA = "0102030405060708090A0B0C0D0E0F1011121314";
  const std::string hashB = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
  tree.Add(Hex40("00"), hashA);
  tree.Add(Hex40("FF", '1'), hashB);
  tree.Add(Hex40("ff", '2'), hashA);
  auto root = tree.LockRoot();
  EXPECT_EQ(root->GetChild(0)->Count(), 1);
  EXPECT_EQ(root->GetChild(0)->Hash(), Digest(hashA));
  EXPECT_EQ(root->GetChild(255)->Count(), 2);
  THashDigest expected = Digest(hashA);
  for (size_t i = 0; i < expected.size(); ++i) expected[i] ^= 0xFF;
  EXPECT_EQ(root->GetChild(255)->Hash(), expected);
  EXPECT_EQ(root->Hash(), Digest(hashB)) << "A XOR B XOR A";
  EXPECT_TRUE(root->CheckChildHashes());
  // A child without rows still exists, with count 0. Only an index outside 0 to 255 answers null.
  EXPECT_EQ(root->GetChild(3)->Count(), 0);
  EXPECT_EQ(root->GetChild(255)->Parent(), root.Get());
  EXPECT_EQ(root->GetChild(255)->Index(), 255);
  EXPECT_EQ(root->GetChild(255)->Depth(), 1);
  EXPECT_EQ(root->GetChild(256), nullptr);
}

// The ID starts with the low 16 bits of the tenths, low byte first, followed by the first 36
// digits of the random text, 40 in all. For 0xABCDEF the low 16 bits are CDEF, which gives "EFCD".
// Putting the fast-changing byte first matters because the first byte chooses the child.
TEST(HashTreeTest, TimeOrderedRowIdsShareTheirTenthYetFillEveryChild) {
  const std::string random = "0123456789ABCDEF0123456789ABCDEF01234567";
  struct TCase {
    std::uint64_t tenths;
    const char* prefix;
  };
  const TCase cases[] = {
      {0, "0000"},        {0x1234, "3412"}, {0xFFFF, "FFFF"}, {0x10000, "0000"},  // the count wraps
      {0xABCDEF, "EFCD"},
  };
  for (const TCase& c : cases) {
    const std::string id = TimeOrderedRowId(c.tenths, random);
    EXPECT_EQ(id, c.prefix + random.substr(0, 36)) << c.tenths;
  }

  // One row per tenth over 2 x 25.6 seconds, as a steady ingest makes them:
  // the first byte takes every value equally often, so the tree stays
  // balanced however the clock stood.
  THashTree tree(1);
  // 1,000,000 is F4240 in hex, so the run starts at low byte 40, in the middle of a cycle. 512
  // consecutive tenths still pass each of the 256 values exactly twice.
  for (std::uint64_t tenths = 1'000'000; tenths < 1'000'000 + 512; ++tenths) {
    tree.Add(TimeOrderedRowId(tenths, random), Hex40("12", 'C'));
  }
  auto root = tree.LockRoot();
  for (int i = 0; i < THashNode::kChildCount; ++i) EXPECT_EQ(root->GetChild(i)->Count(), 2) << i;
}

// XOR undoes itself, so removing a row needs the same ID and hash as adding it and does not depend
// on the order. Both IDs start with AB and part at the second byte, so the removal must clear the
// leaf of a while their common node keeps the share of b.
TEST(HashTreeTest, RemovingARowRestoresEveryNodeWhateverTheOrder) {
  const std::string a = "AB01" + std::string(36, '7');
  const std::string b = "AB02" + std::string(36, '9');
  const std::string hashA = Hex40("5A", 'E');
  const std::string hashB = Hex40("A5", '3');
  THashTree both(2);
  both.Add(a, hashA);
  both.Add(b, hashB);
  both.Remove(a, hashA);
  THashTree onlyB(2);
  onlyB.Add(b, hashB);
  EXPECT_EQ(Saved(both), Saved(onlyB));

  both.Remove(b, hashB);
  EXPECT_EQ(Saved(both), Saved(THashTree(2))) << "an emptied tree is all zeros again";
}

TEST(HashTreeTest, TextsThatAreNotDigestsAreRefusedWithoutChange) {
  THashTree tree(1);
  const std::string before = Saved(tree);
  // Three ways to be no digest: too short, a character that is not a hex digit, and one digit
  // missing. The same texts are tried as ID and as row hash, so a bad hash must not leave a count
  // behind at a good ID.
  for (const std::string& bad : {std::string("AB"), Hex40("G0"), std::string(39, 'A')}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(tree.Add(bad, Hex40("00")), EHashTreeException);
    EXPECT_THROW(tree.Add(Hex40("00"), bad), EHashTreeException);
    EXPECT_THROW(tree.Remove(bad, Hex40("00")), EHashTreeException);
  }
  EXPECT_EQ(Saved(tree), before);
}

// A path takes two hex digits per level. The search answers the deepest node it can reach: it
// stops at a leaf, at a lone digit or at digits that are not hex, and answers null in none of
// these cases.
TEST(HashTreeTest, FindNodeFollowsThePathAsFarAsTheTreeGoes) {
  THashTree tree(1);
  auto root = tree.LockRoot();
  // Only child 0A gets a further level, so "0A0B" goes two steps down while "0B0B" ends at child
  // 0B, which is a leaf.
  root->GetChild(0x0A)->Split();
  struct TCase {
    const char* path;
    std::function<const THashNode*()> expected;
  };
  const TCase cases[] = {
      {"", [&] { return root.Get(); }},
      {"0A", [&] { return root->GetChild(10); }},
      {"0a", [&] { return root->GetChild(10); }},
      {"0A0B", [&] { return root->GetChild(10)->GetChild(11); }},
      {"0B0B", [&] { return root->GetChild(11); }},
      {"0B0B0C", [&] { return root->GetChild(11); }},
      {"ZZ", [&] { return root.Get(); }},
      {"0", [&] { return root.Get(); }},
      {"0AZ1", [&] { return root->GetChild(10); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(root->FindNode(c.path), c.expected());
  }
}

TEST(HashTreeTest, MisuseAndShortStreamsRaise) {
  struct TCase {
    const char* name;
    std::function<void()> run;
    const char* message;
  };
  // A block of child hashes is 256 times 25 bytes, 6400 in all. The stream of 6401 bytes read from
  // position 2 has 6399 left, one too few, so the check must count from the position, not from the
  // start. The last case supplies a full block, so only the existing children can be the reason
  // for refusing it.
  const TCase cases[] = {
      {"negative order", [] { THashTree tree(-1); }, "Order must be equal or bigger then zero."},
      {"child hashes of a leaf",
       [] {
         THashTree tree(0);
         TMemoryStream stream;
         tree.LockRoot()->WriteChildHashes(stream);
       },
       "Node is leaf."},
      {"6399 bytes of child hashes",
       [] {
         THashTree tree(0);
         TMemoryStream stream(std::string(6401, '\0'));
         stream.SetPosition(2);
         tree.LockRoot()->ReadChildHashes(stream);
       },
       "Not enough data in stream."},
      {"child hashes into an inner node",
       [] {
         THashTree tree(1);
         TMemoryStream stream(std::string(6400, '\0'));
         tree.LockRoot()->ReadChildHashes(stream);
       },
       "Children are not nil."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.run();
      ADD_FAILURE() << "no exception";
    } catch (const EHashTreeException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(HashTreeTest, ChildHashBlockCarriesEveryChild) {
  THashTree tree(1);
  // i * 6 runs from 0 to 234, so each ID starts with a different two-digit byte and each row gets
  // a child of its own. Child 6 holds the row of i = 1.
  for (int i = 0; i < 40; ++i) {
    char id[3];
    std::snprintf(id, sizeof(id), "%02X", i * 6);
    tree.Add(Hex40(id, static_cast<char>('0' + i % 10)), Hex40(id, 'D'));
  }
  auto root = tree.LockRoot();
  // Makes one child an inner node, so that the block contains both values of the leaf flag.
  // Splitting leaves its hash and count alone.
  root->GetChild(6)->Split();
  TMemoryStream stream;
  root->WriteChildHashes(stream);
  ASSERT_EQ(stream.GetSize(), 6400);
  EXPECT_EQ(root->ChildHashesSize(), 6400u);

  // Child 6: its hash, count 1 and the leaf flag 0 at bytes 150..174.
  const auto bytes = stream.Bytes();
  EXPECT_EQ(std::memcmp(bytes.data() + 150, root->GetChild(6)->Hash().data(), 20), 0);
  // The count takes four bytes with the low byte first, so a count of 1 shows in the first of
  // them.
  EXPECT_EQ(bytes[170], 1);
  EXPECT_EQ(bytes[174], 0);
  EXPECT_EQ(bytes[199], 1) << "child 7 is a leaf";

  // The reader must be a leaf, since a node that already has children refuses the block; order 0
  // provides one.
  THashTree scratch(0);
  auto scratchRoot = scratch.LockRoot();
  // Writing left the position at the end, so it has to go back before reading.
  stream.SetPosition(0);
  scratchRoot->ReadChildHashes(stream);
  EXPECT_FALSE(scratchRoot->IsLeaf());
  for (int i = 0; i < THashNode::kChildCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(scratchRoot->GetChild(i)->Hash(), root->GetChild(i)->Hash());
    EXPECT_EQ(scratchRoot->GetChild(i)->Count(), root->GetChild(i)->Count());
    EXPECT_EQ(scratchRoot->GetChild(i)->IsLeaf(), root->GetChild(i)->IsLeaf());
    EXPECT_EQ(scratchRoot->GetChild(i)->Index(), i);
    EXPECT_EQ(scratchRoot->GetChild(i)->Parent(), scratchRoot.Get());
  }
}

// Splitting moves no rows: the node keeps its hash and count, and the new children start empty.
// The sums disagree until the caller has added the rows again below it.
TEST(HashTreeTest, SplitKeepsTheNodeAndItsChildrenAddUp) {
  THashTree tree(0);
  const std::vector<std::string> ids = {Hex40("01", '1'), Hex40("01", '2'), Hex40("7F"), Hex40("FE", 'B')};
  for (const std::string& id : ids) tree.Add(id, id);
  auto root = tree.LockRoot();
  const THashDigest hash = root->Hash();
  root->Split();
  EXPECT_FALSE(root->IsLeaf());
  EXPECT_EQ(root->Hash(), hash);
  EXPECT_EQ(root->Count(), 4);
  EXPECT_FALSE(root->CheckChildHashes()) << "the children are still empty";
  for (const std::string& id : ids) {
    const THashDigest digest = Digest(id);
    // Adds to the child only. The root already contains these rows, and counting them there again
    // would cancel its hash to zero, so Add on a node must not pass anything up to the parent.
    root->GetChild(digest[0])->Add(digest, digest);
  }
  EXPECT_TRUE(root->CheckChildHashes());
  EXPECT_EQ(root->GetChild(1)->Count(), 2);
  EXPECT_EQ(root->GetChild(1)->Depth(), 1);
  EXPECT_TRUE(root->GetChild(1)->IsLeaf());
}

TEST(HashTreeTest, StreamLayoutOfATable) {
  TDBHashTree tree(0);
  tree.SetTableName("AB");
  tree.Add(Hex40("11"), "0102030405060708090A0B0C0D0E0F1011121314");
  TMemoryStream stream;
  tree.Save(stream);
  // Version, name length and name, then the root record of hash, count, depth and leaf flag, 39
  // bytes in all. Numbers take four bytes, low byte first. The explicit lengths are needed because
  // a plain literal would end at its first zero byte.
  const std::string expected =
      std::string("\x01\0\0\0", 4) + std::string("\x02\0\0\0", 4) + "AB" +
      "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10\x11\x12\x13\x14" +
      std::string("\x01\0\0\0", 4) + std::string("\0\0\0\0", 4) + "\x01";
  EXPECT_EQ(std::string(stream.View()), expected);
}

TEST(HashTreeTest, SavedTablesReadBackNodeForNode) {
  // Three trees back to back, as the database stores them: a split leaf
  // two levels down, an order-2 tree and an empty one.
  std::vector<std::unique_ptr<TDBHashTree>> trees;
  trees.push_back(std::make_unique<TDBHashTree>(1));
  trees.push_back(std::make_unique<TDBHashTree>(2));
  trees.push_back(std::make_unique<TDBHashTree>(1));
  trees[0]->SetTableName("STUDY");
  trees[1]->SetTableName("DICOMINSTAN");
  trees[2]->SetTableName("");
  {
    // The block ends the hold on the root before the rows are added. Splitting first lets the rows
    // spread over the new leaves; rows added earlier would not move down.
    auto root = trees[0]->LockRoot();
    root->GetChild(0xC3)->Split();
    root->GetChild(0xC3)->GetChild(0x10)->Split();
  }
  for (int i = 0; i < 300; ++i) {
    char id[41];
    // 2 + 2 + 2 + 34 characters make 40, plus the terminator. All rows go below C3 and 10, and the
    // third byte chooses the leaf. The last four digits of the ID begin the row hash, so row 7
    // gets 0007 followed by F, and no two rows share a hash.
    std::snprintf(id, sizeof(id), "C310%02X%034d", i % 256, i);
    trees[0]->Add(id, Hex40(id + 36, 'F'));
    std::snprintf(id, sizeof(id), "%02X%02X%036d", (i * 7) % 256, i % 256, i);
    trees[1]->Add(id, Hex40(id + 36, 'A'));
  }
  TMemoryStream stream;
  for (const auto& tree : trees) tree->Save(stream);

  // Set only once: each Load must stop exactly where the next tree begins, and the check after the
  // loop shows that nothing is left over.
  stream.SetPosition(0);
  for (const auto& saved : trees) {
    // Order 0 on purpose: the shape of the loaded tree must come from the stream, not from the
    // constructor.
    TDBHashTree loaded(0);
    loaded.Load(stream);
    EXPECT_EQ(loaded.TableName(), saved->TableName());
    ExpectSameNodes(*saved->LockRoot(), *loaded.LockRoot());
    EXPECT_EQ(Saved(loaded), Saved(*saved));
  }
  EXPECT_EQ(stream.GetPosition(), stream.GetSize());
}

TEST(HashTreeTest, OtherVersionsAndDamagedStreamsLeaveTheTreeAsItWas) {
  TDBHashTree source(1);
  source.SetTableName("STUDY");
  source.Add(Hex40("A1"), Hex40("B2"));
  TMemoryStream good;
  source.Save(good);
  const std::string bytes(good.View());
  // Overwrites bytes without changing the length, so the offsets below stay valid in each damaged
  // copy.
  auto patched = [&](size_t at, const std::string& value) {
    std::string copy = bytes;
    copy.replace(at, value.size(), value);
    return copy;
  };
  // Offsets: version 0, name length 4, name 8, root record 13 (hash 13,
  // count 33, depth 37, leaf 41), child 0 at 42.
  struct TCase {
    const char* name;
    std::string stream;
    bool raises;
    std::int64_t position;  // where reading stops when nothing is raised
  };
  // An unknown version is not an error: reading stops after its four bytes and the tree stays as
  // it is. The other cases raise. A length of FFFF, 65535, exceeds the 7466 bytes of the stream,
  // and four times FF is -1. The root count of 2 contradicts the single row below it. Child A1
  // starts at 42 + 161 * 29 = 4711, and the depth of a child lies 24 bytes into its record, after
  // hash and count.
  const TCase cases[] = {
      {"version 2", patched(0, std::string("\x02\0\0\0", 4)), false, 4},
      {"cut inside the name", bytes.substr(0, 10), true, 0},
      {"name longer than the stream", patched(4, std::string("\xFF\xFF\0\0", 4)), true, 0},
      {"negative name length", patched(4, std::string("\xFF\xFF\xFF\xFF", 4)), true, 0},
      {"cut inside the children", bytes.substr(0, bytes.size() - 5), true, 0},
      {"root count off by one", patched(33, std::string("\x02", 1)), true, 0},
      {"a child hash changed", patched(42 + 0xA1 * 29, std::string("\x01", 1)), true, 0},
      {"a child at the wrong depth", patched(42 + 5 * 29 + 24, std::string("\x02", 1)), true, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TDBHashTree tree(0);
    tree.SetTableName("KEPT");
    // The tree starts with a row and a name of its own, so a load that replaced some part before
    // noticing the damage would show in the comparison.
    tree.Add(Hex40("01"), Hex40("02"));
    const std::string before = Saved(tree);
    TMemoryStream stream(c.stream);
    if (c.raises) {
      EXPECT_THROW(tree.Load(stream), EHashTreeException);
    } else {
      EXPECT_NO_THROW(tree.Load(stream));
      EXPECT_EQ(stream.GetPosition(), c.position);
    }
    EXPECT_EQ(Saved(tree), before);
    EXPECT_EQ(tree.TableName(), "KEPT");
  }
}

}  // namespace
