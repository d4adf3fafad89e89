/*
 * Keeps 256-way trees of row hashes, so that two copies of a table can be compared from the top
 * down. A row's 20-byte ID steers it from the root to a leaf, one byte per level, and each node on
 * the way XORs in the row's hash and adjusts its count. The tree class guards single-row changes
 * with a mutex, while its stream methods take no lock. Loading builds a new root and puts it in
 * place once depths, counts and hashes agree; the table variant stores a version and table name
 * ahead of it.
 */
#include "db/HashTree.h"

#include <cstring>

#include "host/Translator.h"
#include "platform/Stream.h"

namespace {

// Bytes of a node record: hash, count, depth, leaf flag.
constexpr std::size_t kNodeRecordSize = 20 + 4 + 4 + 1;
// A row ID has 20 bytes, so an inner node never lies deeper than 19.
constexpr std::int32_t kMaxInnerDepth = 19;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void PutUInt32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t GetUInt32(const std::uint8_t* in) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(in[i]) << (8 * i);
  return value;
}

std::int64_t Remaining(TStream& stream) { return stream.GetSize() - stream.GetPosition(); }

// Reads exactly `count` bytes; a stream that ends first is a damaged one.
void ReadExact(TStream& stream, void* buffer, std::size_t count) {
  if (Remaining(stream) < static_cast<std::int64_t>(count))
    throw EHashTreeException("Not enough data in stream.");
  stream.ReadBuffer(buffer, count);
}

void XorInto(THashDigest& target, const THashDigest& value) {
  for (std::size_t i = 0; i < target.size(); ++i) target[i] ^= value[i];
}

THashDigest DecodeOrThrow(std::string_view text) {
  THashDigest digest;
  if (!DecodeHashDigest(text, digest))
    throw EHashTreeException("Not a hexadecimal digest: " + std::string(text));
  return digest;
}

}  // namespace

// With tenths 74565 (0x12345) the ID starts with 4523: the low byte comes first and bits above the
// lowest 16 drop out. A random text under 36 digits gives a shorter ID, since substr takes what
// there is.
std::string TimeOrderedRowId(std::uint64_t tenths, std::string_view random) {
  const char time[] = {static_cast<char>(tenths & 0xFF), static_cast<char>((tenths >> 8) & 0xFF)};
  return StrToHexStr(std::string_view(time, sizeof time)).append(random.substr(0, 36));
}

bool DecodeHashDigest(std::string_view text, THashDigest& digest) {
  if (text.size() < digest.size() * 2) return false;
  // Bytes go into the digest as they are read (3F gives 3 * 16 + 15 = 63), so a false answer can
  // leave the first ones overwritten.
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    digest[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return true;
}

// ------------------------------------------------------------------- node

THashNode::THashNode(int order, std::int32_t depth, std::int32_t index, THashNode* parent)
    : index_(index), depth_(depth), isLeaf_(order == 0), parent_(parent) {
  // Order 2 on the root makes 256 inner children with 256 leaves each, because every level hands
  // down one order less until 0 makes a leaf.
  if (order > 0) MakeChildren(order - 1);
}

void THashNode::MakeChildren(int order) {
  children_.clear();
  // Reserved up front because a growing vector would move the nodes, while grandchildren built
  // inside emplace_back already point at their parents' addresses.
  children_.reserve(kChildCount);
  for (int i = 0; i < kChildCount; ++i) children_.emplace_back(order, depth_ + 1, i, this);
}

std::unique_ptr<THashNode> THashNode::CreateFromData(const THashDigest& hash, std::int32_t count, bool leaf,
                                                     std::int32_t index, THashNode* parent) {
  auto node = std::make_unique<THashNode>(0, 0, index, parent);
  node->hash_ = hash;
  node->count_ = count;
  // A node marked as inner can be without children here, which is why the walks test for an empty
  // child list besides the leaf flag.
  node->isLeaf_ = leaf;
  return node;
}

THashNode* THashNode::GetChild(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= children_.size()) return nullptr;
  return &children_[static_cast<std::size_t>(index)];
}

const THashNode* THashNode::GetChild(int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= children_.size()) return nullptr;
  return &children_[static_cast<std::size_t>(index)];
}

void THashNode::Split() {
  if (!isLeaf_) return;
  if (depth_ > kMaxInnerDepth) throw EHashTreeException("Node is too deep to split.");
  isLeaf_ = false;
  // The new leaves start with count 0 and a zero hash while this node keeps its totals. The caller
  // must add the rows to the children, not through this node, which would count them twice; until
  // then Load would refuse a saved copy.
  MakeChildren(0);
}

std::int32_t THashNode::Add(const THashDigest& id, const THashDigest& hash) {
  THashNode* node = this;
  for (;;) {
    ++node->count_;
    // XOR makes the result independent of the order in which rows arrive. Adding the same row
    // twice cancels its hash but raises the count by 2, so the count tells what the hash cannot.
    XorInto(node->hash_, hash);
    if (node->isLeaf_ || node->children_.empty()) return node->count_;
    // An ID beginning 3FA0 goes to child 63 of the root and then to child 160 of that node.
    node = &node->children_[id[static_cast<std::size_t>(node->depth_)]];
  }
}

void THashNode::Remove(const THashDigest& id, const THashDigest& hash) {
  THashNode* node = this;
  for (;;) {
    --node->count_;
    // A second XOR with the same value takes it out again, so the caller must pass the very hash
    // that was added; a newer hash of the row would leave both mixed in.
    XorInto(node->hash_, hash);
    if (node->isLeaf_ || node->children_.empty()) return;
    node = &node->children_[id[static_cast<std::size_t>(node->depth_)]];
  }
}

THashNode* THashNode::FindNode(std::string_view path) {
  THashNode* node = this;
  while (path.size() >= 2 && !node->isLeaf_ && !node->children_.empty()) {
    const int high = HexValue(path[0]);
    const int low = HexValue(path[1]);
    if (high < 0 || low < 0) break;
    node = &node->children_[static_cast<std::size_t>(high * 16 + low)];
    path.remove_prefix(2);
  }
  return node;
}

bool THashNode::CheckChildHashes() const {
  THashDigest sum{};
  for (const THashNode& child : children_) XorInto(sum, child.hash_);
  return sum == hash_;
}

void THashNode::WriteChildHashes(TStream& stream) const {
  if (isLeaf_ || children_.empty()) throw EHashTreeException("Node is leaf.");
  std::vector<std::uint8_t> block(kChildHashesSize);
  std::uint8_t* out = block.data();
  for (const THashNode& child : children_) {
    std::memcpy(out, child.hash_.data(), child.hash_.size());
    PutUInt32(out + 20, static_cast<std::uint32_t>(child.count_));
    out[24] = child.isLeaf_ ? 1 : 0;
    out += kChildRecordSize;
  }
  stream.WriteBuffer(block.data(), block.size());
}

void THashNode::ReadChildHashes(TStream& stream) {
  if (Remaining(stream) < static_cast<std::int64_t>(kChildHashesSize)) {
    throw EHashTreeException("Not enough data in stream.");
  }
  isLeaf_ = false;
  if (!children_.empty()) throw EHashTreeException("Children are not nil.");
  std::vector<std::uint8_t> block(kChildHashesSize);
  stream.ReadBuffer(block.data(), block.size());
  children_.reserve(kChildCount);
  const std::uint8_t* in = block.data();
  for (int i = 0; i < kChildCount; ++i) {
    THashDigest hash;
    std::memcpy(hash.data(), in, hash.size());
    // Built in place (not through CreateFromData) so that the vector holds
    // the nodes themselves; the values are the same.
    THashNode& child = children_.emplace_back(0, 0, i, this);
    child.hash_ = hash;
    child.count_ = static_cast<std::int32_t>(GetUInt32(in + 20));
    child.isLeaf_ = in[24] != 0;
    in += kChildRecordSize;
  }
}

// Records are 29 bytes, and the leaf flag alone tells the reader whether 256 subtrees follow. A
// root with 256 leaves takes 257 * 29 = 7453 bytes.
void THashNode::Save(TStream& stream) const {
  std::uint8_t record[kNodeRecordSize];
  std::memcpy(record, hash_.data(), hash_.size());
  PutUInt32(record + 20, static_cast<std::uint32_t>(count_));
  PutUInt32(record + 24, static_cast<std::uint32_t>(depth_));
  record[28] = isLeaf_ ? 1 : 0;
  stream.WriteBuffer(record, sizeof(record));
  if (!isLeaf_) {
    for (const THashNode& child : children_) child.Save(stream);
  }
}

void THashNode::Load(TStream& stream) {
  // MakeChildren gave each child its level before this call, so the stored depth can be compared
  // with it; together with the depth limit this also bounds the recursion.
  const std::int32_t expectedDepth = depth_;
  std::uint8_t record[kNodeRecordSize];
  ReadExact(stream, record, sizeof(record));
  std::memcpy(hash_.data(), record, hash_.size());
  count_ = static_cast<std::int32_t>(GetUInt32(record + 20));
  depth_ = static_cast<std::int32_t>(GetUInt32(record + 24));
  isLeaf_ = record[28] != 0;
  children_.clear();
  // A stored tree is checked as it is read: the depths must follow the
  // levels and every inner node must sum up its children, so a damaged copy
  // is refused instead of being compared with the peers' trees.
  if (depth_ != expectedDepth || (!isLeaf_ && depth_ > kMaxInnerDepth)) {
    throw EHashTreeException("Damaged hash tree stream.");
  }
  if (isLeaf_) return;
  MakeChildren(0);
  std::int64_t total = 0;
  for (THashNode& child : children_) {
    child.Load(stream);
    total += child.count_;
  }
  if (total != count_ || !CheckChildHashes()) throw EHashTreeException("Damaged hash tree stream.");
}

// ------------------------------------------------------------------- tree

THashTree::THashTree(int order) {
  if (order < 0) throw EHashTreeException("Order must be equal or bigger then zero.");
  root_ = std::make_unique<THashNode>(order, 0, -1, nullptr);
}

THashTree::~THashTree() = default;

// The mutex is not recursive: a thread that keeps the result must not call AddDigest or
// RemoveDigest before it unlocks. The root pointer goes stale when Load replaces the root.
THashTree::TLockedRoot THashTree::LockRoot() { return TLockedRoot(lock_, root_.get()); }

std::int32_t THashTree::AddDigest(const THashDigest& id, const THashDigest& hash) {
  std::scoped_lock lock(lock_);
  return root_->Add(id, hash);
}

std::int32_t THashTree::Add(std::string_view idText, std::string_view hashText) {
  return AddDigest(DecodeOrThrow(idText), DecodeOrThrow(hashText));
}

void THashTree::RemoveDigest(const THashDigest& id, const THashDigest& hash) {
  std::scoped_lock lock(lock_);
  root_->Remove(id, hash);
}

void THashTree::Remove(std::string_view idText, std::string_view hashText) {
  RemoveDigest(DecodeOrThrow(idText), DecodeOrThrow(hashText));
}

void THashTree::Save(TStream& stream) const { root_->Save(stream); }

void THashTree::Load(TStream& stream) {
  // Read into a fresh root, so a damaged stream leaves the tree unchanged.
  auto root = std::make_unique<THashNode>(0, 0, -1, nullptr);
  root->Load(stream);
  // Only the pointer moves; the root node stays at its address, so its children's parent pointers
  // remain valid.
  root_ = std::move(root);
}

// ---------------------------------------------------------------- DB tree

void TDBHashTree::Save(TStream& stream) const {
  std::uint8_t header[8];
  PutUInt32(header, kStreamVersion);
  PutUInt32(header + 4, static_cast<std::uint32_t>(tableName_.size()));
  stream.WriteBuffer(header, sizeof(header));
  stream.WriteBuffer(tableName_);
  THashTree::Save(stream);
}

void TDBHashTree::Load(TStream& stream) {
  std::uint8_t word[4];
  ReadExact(stream, word, sizeof(word));
  if (GetUInt32(word) != kStreamVersion) return;
  ReadExact(stream, word, sizeof(word));
  const auto length = static_cast<std::int32_t>(GetUInt32(word));
  // Checked before the string is allocated, so a damaged length cannot ask for gigabytes; lengths
  // from 2147483648 up turn negative in the cast.
  if (length < 0 || length > Remaining(stream)) throw EHashTreeException("Not enough data in stream.");
  std::string name(static_cast<std::size_t>(length), '\0');
  if (length > 0) stream.ReadBuffer(name.data(), name.size());
  THashTree::Load(stream);
  // Set last, so that a tree that fails to load leaves the old name with the old tree.
  tableName_ = std::move(name);
}
