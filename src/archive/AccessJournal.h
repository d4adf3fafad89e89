#pragma once

#include <cstdint>

#include "db/AccessLog.h"
#include "store/RedoJournal.h"

class TDBInterface;

/// The access log's journal in a store's redo journal: an access whose row
/// waits for the access log's writer is an access record there, flushed in
/// the group flushes of the stored objects' records, until its row is
/// written. The next start writes the rows of the records a killed process
/// left (FileLeftAccess). Thread-safe as TRedoJournal is; the journal must
/// outlive it.
class TRedoAccessJournal : public TAccessJournal {
 public:
  explicit TRedoAccessJournal(TRedoJournal& journal) : journal_(journal) {}
  TTicket Record(const TAccessEntry& entry) override;
  bool WaitDurable(std::uint64_t ticket) override { return journal_.WaitDurable(ticket); }
  void Retire(std::uint64_t id) override { journal_.Retire(id); }

 private:
  TRedoJournal& journal_;
};

/// What FileLeftAccess did.
enum class TLeftAccess { kWritten, kPresent, kRefused };

/// Writes the ACCESSLIST row of an access record that an ended process
/// left in its redo journal, unless the row is there already: the same
/// access within a second of its time (the access log writes an access at
/// most once in five minutes, so that is the row the process wrote before
/// it ended). kRefused: the database did not take the row. Raises when
/// the database cannot be read or written.
TLeftAccess FileLeftAccess(TDBInterface& db, const TRedoAccess& access);
