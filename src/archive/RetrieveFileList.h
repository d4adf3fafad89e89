#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/DicomQRDataset.h"

class TBaseDataList;
class TDBInterface;
class TDicomDataset;

/// The stored files a C-MOVE or C-GET sends, read in pages of a bounded
/// size until none is left, so that a retrieve of any size takes every
/// matching file while at most one page of rows is held. The rows have the
/// columns of TDicomDBQuery::FindDB (url, dcm080016, preview, id,
/// dcm20000E, dcm080018).
///
/// Belongs to one thread; the keys and the database must outlive it. Database failures raise from Count and
/// NextPage.
class TRetrieveFileList {
 public:
  TRetrieveFileList(TDBInterface& db, TDicomDataset& keys, TQRLevel level,
                    std::vector<std::string> accessConditions, bool fullRead, int pageSize);
  ~TRetrieveFileList();

  /// The number of matching files; reads the first page, and counts in
  /// the database only when that page is full.
  std::int32_t Count();
  /// The next page of rows, in the order of the file list; nullptr once
  /// every page was handed out.
  std::unique_ptr<TBaseDataList> NextPage();

 private:
  std::unique_ptr<TBaseDataList> ReadPage();

  TDBInterface& db_;
  TDicomDataset& keys_;
  TQRLevel level_;
  std::vector<std::string> accessConditions_;
  bool fullRead_;
  int pageSize_;
  std::int64_t read_ = 0;                 // rows read so far
  bool exhausted_ = false;                // a page came back short
  std::unique_ptr<TBaseDataList> first_;  // read by Count, not yet handed out
};
