/*
 * Reads the matching rows page by page, with read_ carrying the position from one query to the
 * next. Count may fetch the first page early and park it in first_, which NextPage hands out
 * before it queries again.
 */
#include "archive/RetrieveFileList.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "archive/DicomDBQuery.h"
#include "db/RepDataset.h"

// A page size below 1 becomes 1; with 0 no page could count as short.
TRetrieveFileList::TRetrieveFileList(TDBInterface& db, TDicomDataset& keys, TQRLevel level,
                                     std::vector<std::string> accessConditions, bool fullRead, int pageSize)
    : db_(db),
      keys_(keys),
      level_(level),
      accessConditions_(std::move(accessConditions)),
      fullRead_(fullRead),
      pageSize_(std::max(pageSize, 1)) {}

TRetrieveFileList::~TRetrieveFileList() = default;

std::unique_ptr<TBaseDataList> TRetrieveFileList::ReadPage() {
  TDicomDBQuery finder;
  std::unique_ptr<TBaseDataList> page =
      finder.FindFilePage(db_, keys_, level_, accessConditions_, fullRead_, read_, pageSize_);
  if (!page) page = std::make_unique<TBaseDataList>();
  read_ += page->GetCount();
  // With pages of 100, 250 matches end at the third page (50 rows); 200 matches need a third,
  // empty one.
  if (page->GetCount() < pageSize_) exhausted_ = true;
  return page;
}

std::int32_t TRetrieveFileList::Count() {
  // The page must be kept, as read_ has already moved past its rows.
  if (!first_ && read_ == 0 && !exhausted_) first_ = ReadPage();
  std::int64_t count = first_ ? first_->GetCount() : 0;
  if (!exhausted_) {
    TDicomDBQuery finder;
    count = finder.CountFiles(db_, keys_, level_, accessConditions_, fullRead_);
  }
  return static_cast<std::int32_t>(std::min<std::int64_t>(count, std::numeric_limits<std::int32_t>::max()));
}

std::unique_ptr<TBaseDataList> TRetrieveFileList::NextPage() {
  // The move leaves first_ null, so the next call reads on.
  if (first_) return std::move(first_);
  if (exhausted_) return nullptr;
  std::unique_ptr<TBaseDataList> page = ReadPage();
  if (page->GetCount() == 0) return nullptr;
  return page;
}
