#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Exception.h"

class TStream;

/// Errors of the hash trees: a bad order, a wrong use of a node, and
/// streams too short or damaged.
VR_DECLARE_EXCEPTION(EHashTreeException, Exception);

/// A row ID or row hash in its 20-byte form.
using THashDigest = std::array<std::uint8_t, 20>;

/// Decodes the first 40 characters of `text` as hexadecimal digits (either
/// case), two per byte, first byte first. False when there are fewer than 40
/// or one of them is not a hexadecimal digit.
bool DecodeHashDigest(std::string_view text, THashDigest& digest);

/// A new row ID of 40 upper-case hexadecimal digits: two bytes of time, then
/// the first 18 bytes of `random` (40 upper-case hexadecimal digits). The time bytes
/// count tenths of a second modulo 65,536, low byte first. IDs made in the
/// same tenth share them, so the rows one commit inserts lie side by side in
/// the primary-key index and cost one or two index pages instead of one per
/// row; yet the hash trees, which pick a row's child by the ID's byte at
/// each depth, see the first byte take every value every 25.6 seconds and
/// the second every 1.8 hours, so they stay balanced. The 144 random bits
/// keep an ID unguessable.
std::string TimeOrderedRowId(std::uint64_t tenths, std::string_view random);

/// One node of a 256-way hash tree over table rows. A node holds the XOR of
/// the hashes of the rows below it and their count; an inner node has all
/// 256 children, the child of a row being chosen by the byte of the row's ID
/// at the node's depth. Nodes are not locked themselves: the tree's lock
/// covers them.
class THashNode {
 public:
  static constexpr int kChildCount = 256;
  /// Bytes of one child entry of a child-hash block: hash, count, leaf flag.
  static constexpr std::size_t kChildRecordSize = 20 + 4 + 1;
  /// Bytes of a child-hash block.
  static constexpr std::size_t kChildHashesSize = kChildRecordSize * kChildCount;

  /// A node with `order` levels of children made at once below it (0 makes
  /// a leaf).
  THashNode(int order, std::int32_t depth, std::int32_t index, THashNode* parent);
  /// A childless node holding received values, at depth 0.
  static std::unique_ptr<THashNode> CreateFromData(const THashDigest& hash, std::int32_t count, bool leaf,
                                                   std::int32_t index, THashNode* parent);
  THashNode(THashNode&&) = default;
  THashNode& operator=(THashNode&&) = default;
  THashNode(const THashNode&) = delete;
  THashNode& operator=(const THashNode&) = delete;

  const THashDigest& Hash() const { return hash_; }
  std::int32_t Count() const { return count_; }
  std::int32_t Index() const { return index_; }
  std::int32_t Depth() const { return depth_; }
  bool IsLeaf() const { return isLeaf_; }
  THashNode* Parent() const { return parent_; }
  /// Child `index` (0..255); nullptr in a leaf or for an index out of range.
  THashNode* GetChild(int index);
  const THashNode* GetChild(int index) const;

  /// Writes the node record and, for an inner node, its 256 subtrees in
  /// pre-order.
  void Save(TStream& stream) const;
  /// Reads what Save wrote, replacing this node's values and children.
  /// Raises EHashTreeException for a short or damaged stream; the node is
  /// then left in an unspecified but destructible state.
  void Load(TStream& stream);
  /// Turns a leaf into an inner node with 256 empty leaves one level deeper;
  /// the node keeps its own hash and count.
  void Split();
  /// Counts the row in and XORs its hash in along its path; answers the
  /// count of the leaf the row reached.
  std::int32_t Add(const THashDigest& id, const THashDigest& hash);
  /// Takes the row out along its path (whether or not it was there).
  void Remove(const THashDigest& id, const THashDigest& hash);
  /// The node at the end of `path` (two hexadecimal digits per level), or
  /// the leaf where the tree ends first. A pair that is not two hexadecimal
  /// digits ends the walk at the node reached so far. Never nullptr.
  THashNode* FindNode(std::string_view path);
  /// Writes the 6400-byte child-hash block; raises "Node is leaf." on a leaf.
  void WriteChildHashes(TStream& stream) const;
  /// Makes this node an inner node with the 256 children of a child-hash
  /// block read from `stream`.
  void ReadChildHashes(TStream& stream);
  std::size_t ChildHashesSize() const { return kChildHashesSize; }
  /// True when the XOR of the children's hashes equals this node's hash.
  bool CheckChildHashes() const;

 private:
  THashDigest hash_{};
  std::int32_t count_ = 0;
  std::int32_t index_ = -1;
  std::int32_t depth_ = 0;
  bool isLeaf_ = true;
  // Empty in a leaf, 256 entries in an inner node. The vector is filled once
  // and never grows, so the children's Parent pointers stay valid.
  std::vector<THashNode> children_;
  THashNode* parent_ = nullptr;

  void MakeChildren(int order);
};

/// A hash tree: a root node and the lock that covers every node of it.
class THashTree {
 public:
  /// The root with `order` levels made below it; a negative order raises
  /// "Order must be equal or bigger then zero.".
  explicit THashTree(int order);
  virtual ~THashTree();
  THashTree(const THashTree&) = delete;
  THashTree& operator=(const THashTree&) = delete;

  /// The root, with the tree's lock held until Unlock or destruction.
  class TLockedRoot {
   public:
    THashNode& operator*() const { return *root_; }
    THashNode* operator->() const { return root_; }
    THashNode* Get() const { return root_; }
    void Unlock() { lock_.unlock(); }

   private:
    friend class THashTree;
    TLockedRoot(std::mutex& mutex, THashNode* root) : lock_(mutex), root_(root) {}
    std::unique_lock<std::mutex> lock_;
    THashNode* root_;
  };

  /// Takes the tree's lock; every reader of nodes works while holding it.
  TLockedRoot LockRoot();

  /// Adds a row under the lock; answers the count of the leaf it reached.
  std::int32_t AddDigest(const THashDigest& id, const THashDigest& hash);
  /// The same from 40-digit hexadecimal texts; a text that is not one
  /// raises EHashTreeException and changes nothing.
  std::int32_t Add(std::string_view idText, std::string_view hashText);
  void RemoveDigest(const THashDigest& id, const THashDigest& hash);
  void Remove(std::string_view idText, std::string_view hashText);

  /// Stream forms of the root and its subtree. They take no lock: they are
  /// used while no other thread uses the tree.
  virtual void Save(TStream& stream) const;
  virtual void Load(TStream& stream);

 private:
  // Guards every node below root_.
  mutable std::mutex lock_;
  std::unique_ptr<THashNode> root_;
};

/// The hash tree of one table, with the table's name and a stream form that
/// carries it.
class TDBHashTree : public THashTree {
 public:
  /// The only stream version written and read.
  static constexpr std::uint32_t kStreamVersion = 1;

  using THashTree::THashTree;

  void SetTableName(std::string name) { tableName_ = std::move(name); }
  const std::string& TableName() const { return tableName_; }

  /// Version, table name, then the root's record with its subtree.
  void Save(TStream& stream) const override;
  /// Reads the version; for any other version than 1 nothing more is read
  /// and the tree stays as it was.
  void Load(TStream& stream) override;

 private:
  std::string tableName_;
};
