/*
 * Checks how a Firebird catalogue is read into a table structure, how rows built on that structure
 * pass through SQL, and how lists of row triples are written to a stream and read back. The
 * database tests create a scratch file, run DDL on it and open a connection with a default
 * transaction, which the structure loader starts and ends itself. A loaded structure then supplies
 * the column definitions from which row datasets are built. The triple tests need no database and
 * work on memory streams alone.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/DatabaseStructure.h"
#include "db/RepDataset.h"
#include "platform/SqlConnection.h"
#include "platform/SqlDateTime.h"
#include "platform/Stream.h"
#include "support/FirebirdDatabase.h"
#include "support/TempDir.h"

namespace {

const std::string kGoldenDir = std::filesystem::path(VR_TEST_SOURCE_DIR) / "golden";

// An open connection with its default transaction, as the pool makes them.
struct TOpenDb {
  TSqlConnection connection;
  // Declared after the connection it refers to, so it is constructed later and destroyed earlier;
  // swapping the two members would bind it to a connection that does not exist yet.
  TSqlTransaction transaction{connection};
  explicit TOpenDb(const std::string& path) {
    connection.SetDatabaseName(path);
    connection.SetUserName("SYSDBA");
    connection.Open();
    transaction.SetParams({"isc_tpb_read_committed", "isc_tpb_wait", "isc_tpb_no_rec_version"});
    connection.SetDefaultTransaction(&transaction);
  }
};

// Opens its own connection and drops it on return, so each call reads the catalogue afresh and
// holds nothing open on the file afterwards.
std::string StructureXml(const std::string& path) {
  TOpenDb db(path);
  TDatabaseStructure structure;
  structure.LoadFromDatabase(db.connection);
  TMemoryStream out;
  structure.SaveToXML(out);
  // Copies the bytes out, since the view points into a stream that ends with this function.
  return std::string(out.View());
}

// Tables of the structure document. The catalogue lists them by name:
// PATIENTS, STUDY, SYS_REP_DELETE.
void CreateTables(const testsupport::TFirebirdDatabase& db) {
  db.Execute(
      "create table PATIENTS (ID varchar(40) not null primary key, HASH varchar(40), LASTUPDATE timestamp, "
      "C_SMALLINT smallint, C_INTEGER integer, C_BIGINT bigint not null, C_NUMERIC0 numeric(18,0), "
      "C_BOOLEAN boolean, C_FLOAT float, C_DOUBLE double precision, C_DATE date, C_TIME time, "
      "C_TIMESTAMP timestamp, C_CHAR char(10), C_VARCHAR varchar(68) not null, C_MEMO blob sub_type text, "
      "C_BLOB blob, C_DECIMAL decimal(18,4))");
  // Created before STUDY, so creation order differs from name order. If the loader listed tables
  // as created, its exchange of first and last would give SYS_REP_DELETE, PATIENTS, STUDY, and the
  // order checks below would notice.
  db.Execute(
      "create table SYS_REP_DELETE (ID varchar(40) not null primary key, HASH varchar(40), "
      "LASTUPDATE timestamp, DELTABLE varchar(64), DELID varchar(40))");
  db.Execute(
      "create table STUDY (ID varchar(40) not null, HASH varchar(40), LASTUPDATE timestamp, "
      "PATIENTID varchar(40))");
  // Left out of the structure: the two local tables, one of them named in
  // lower case, and views.
  db.Execute("create table SYS_DB_VERSION (DBVERSION integer not null primary key)");
  // The quotes keep the name in lower case; Firebird folds unquoted names to upper case.
  db.Execute("create table \"sys_local_storage\" (NAME varchar(64))");
  db.Execute("create view PATIENT_NAMES as select ID from PATIENTS");
}

TEST(DatabaseStructure, DocumentEqualsGoldenFileAndIsStable) {
  // The structure is named after its database file, so this test fixes the file name and uses the
  // same one for the copy below.
  testsupport::TFirebirdDatabase db("structure.fdb");
  CreateTables(db);
  std::string first = StructureXml(db.Path());
  std::string golden = testsupport::ReadFile(kGoldenDir + "/DatabaseStructure.xml");
  // The comparison is byte for byte, so a change of whitespace or element order in the document
  // fails too. The message prints the whole actual document.
  EXPECT_EQ(first, golden) << "actual document:\n" << first;
  EXPECT_EQ(StructureXml(db.Path()), first) << "a second read";

  // A copy of the file under the same name elsewhere gives the same bytes.
  testsupport::TTempDir other;
  std::filesystem::copy_file(db.Path(), other.Path() + "structure.fdb");
  EXPECT_EQ(StructureXml(other.Path() + "structure.fdb"), first);
}

TEST(DatabaseStructure, ColumnsCarryKindSizeKeyAndNullability) {
  testsupport::TFirebirdDatabase db;
  CreateTables(db);
  TOpenDb open(db.Path());
  TDatabaseStructure structure;
  structure.LoadFromDatabase(open.connection);
  EXPECT_EQ(structure.Name(), "test.fdb");
  // Asserted rather than expected, because the calls below index tables 0 to 2.
  ASSERT_EQ(structure.GetCount(), 3);
  EXPECT_EQ(structure.GetTable(0).Name(), "SYS_REP_DELETE");
  // By name the list is PATIENTS, STUDY, SYS_REP_DELETE. Exchanging first and last leaves STUDY at
  // 1; moving the deletion table to the front would put PATIENTS there.
  EXPECT_EQ(structure.GetTable(1).Name(), "STUDY") << "exchanged with the first, not moved";
  EXPECT_EQ(structure.GetTable(2).Name(), "PATIENTS");
  // The lookup ignores case and returns the address of the stored table, not of a copy.
  EXPECT_EQ(structure.FindTable("patients"), &structure.GetTable(2));
  EXPECT_EQ(structure.FindTable("sys_db_version"), nullptr);
  EXPECT_FALSE(open.transaction.InTransaction()) << "the read commits its transaction";

  struct TCase {
    const char* name;
    TDBFieldType type;
    int size;
    bool required;
    bool key;
  };
  // In catalogue column order, as the loop pairs them by index. Size is nonzero only for char and
  // varchar; a text blob is a string of size 0. Scale decides the numeric kinds: numeric(18,0) is
  // an integer, decimal(18,4) has no kind. C_BIGINT and C_VARCHAR are required without being keys,
  // which keeps the two flags apart.
  const TCase cases[] = {
      {"ID", ftString, 40, true, true},
      {"HASH", ftString, 40, false, false},
      {"LASTUPDATE", ftDateTime, 0, false, false},
      {"C_SMALLINT", ftInteger, 0, false, false},
      {"C_INTEGER", ftInteger, 0, false, false},
      {"C_BIGINT", ftInteger, 0, true, false},
      {"C_NUMERIC0", ftInteger, 0, false, false},
      {"C_BOOLEAN", ftBoolean, 0, false, false},
      {"C_FLOAT", ftFloat, 0, false, false},
      {"C_DOUBLE", ftFloat, 0, false, false},
      {"C_DATE", ftDateTime, 0, false, false},
      {"C_TIME", ftDateTime, 0, false, false},
      {"C_TIMESTAMP", ftDateTime, 0, false, false},
      {"C_CHAR", ftString, 10, false, false},
      {"C_VARCHAR", ftString, 68, true, false},
      {"C_MEMO", ftString, 0, false, false},
      {"C_BLOB", ftBlob, 0, false, false},
      {"C_DECIMAL", ftunknown, 0, false, false},
  };
  const TDBTableStructure& patients = structure.GetTable(2);
  // Must stop the test on a mismatch, or the loop would read past the end of the cases.
  ASSERT_EQ(patients.GetFieldCount(), static_cast<int>(std::size(cases)));
  for (int i = 0; i < patients.GetFieldCount(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const TDBFieldDef& field = patients.GetField(i);
    EXPECT_EQ(field.Name, c.name);
    EXPECT_EQ(field.FieldType, c.type);
    EXPECT_EQ(field.Size, c.size);
    EXPECT_EQ(field.Required, c.required);
    EXPECT_EQ(field.PrimaryKey, c.key);
  }
  // The decimal column cannot be held in a row.
  try {
    // Loading accepts a column of unknown kind; only building a row on that table throws.
    TRepDataset row(patients);
    ADD_FAILURE() << "expected an exception";
  } catch (const ERepDataException& e) {
    EXPECT_STREQ(e.what(), "Unexpected data type.");
  }
}

TEST(DatabaseStructure, MissingDeletionTableFails) {
  struct TCase {
    const char* name;
    std::vector<std::string> ddl;
    // Tables still in the structure after the exception: the failed load does not empty it.
    int tablesKept;
  };
  const TCase cases[] = {
      {"OtherTablesOnly", {"create table STUDY (ID varchar(40))", "create table AAA (ID varchar(40))"}, 2},
      {"OnlySkippedTables", {"create table SYS_DB_VERSION (DBVERSION integer)"}, 0},
      {"NoTables", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TFirebirdDatabase db;
    for (const auto& sql : c.ddl) db.Execute(sql);
    TOpenDb open(db.Path());
    TDatabaseStructure structure;
    try {
      structure.LoadFromDatabase(open.connection);
      ADD_FAILURE() << "expected an exception";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Default table SYS_REP_DELETE not found!");
    }
    EXPECT_EQ(structure.GetCount(), c.tablesKept);
    // The failure path must end the transaction as well, or the connection would be left with one
    // open.
    EXPECT_FALSE(open.transaction.InTransaction());
  }
}

// Every kind written to a real column through the SQL layer and read back.
TEST(RowColumns, EachKindSurvivesTheDatabase) {
  testsupport::TFirebirdDatabase db;
  // Needed although no row goes into it: loading a structure without this table throws.
  db.Execute(
      "create table SYS_REP_DELETE (ID varchar(40) not null primary key, HASH varchar(40), "
      "LASTUPDATE timestamp)");
  db.Execute(
      "create table ROUNDTRIP (ID varchar(40) not null primary key, HASH varchar(40), LASTUPDATE timestamp, "
      "N bigint, F double precision, T timestamp, S varchar(20), B boolean, X blob, M blob sub_type text)");
  const std::string emoji = "\xF0\x9F\x98\x80";
  // The length is given because the text holds zero bytes; without it the string would end before
  // its first character.
  const std::string bytes = std::string("\0\x01\xFF\0z", 5);
  // 45296 seconds are 12:34:56 (43200 + 2040 + 56). Counted in 1/10000 s with 1234 added, the time
  // is 12:34:56.1234, the text the isql check looks for.
  const double stamp = platform::MakeDayCount(platform::CivilToDays(2024, 5, 1), 45296 * 10000LL + 1234);

  std::vector<std::string> images;
  {
    TOpenDb open(db.Path());
    TDatabaseStructure structure;
    structure.LoadFromDatabase(open.connection);
    const TDBTableStructure* table = structure.FindTable("roundtrip");
    ASSERT_NE(table, nullptr);

    TRepDataset full(*table);
    full.GetItem(0).SetAsString("FULL");
    full.GetItem(2).SetAsDateTime(stamp);
    // Too large for 32 bits, so a narrowing anywhere on the way would show.
    full.FindItem("n")->SetAsInteger(-5000000000LL);
    full.FindItem("f")->SetAsDouble(0.1);
    full.FindItem("t")->SetAsDateTime(stamp);
    full.FindItem("s")->SetAsString("a" + emoji);
    // False rather than true, so that a value taken for null cannot pass unnoticed.
    full.FindItem("b")->SetAsBoolean(false);
    full.FindItem("x")->SetAsString(bytes);
    full.FindItem("m")->SetAsString(emoji + " text");
    full.CalcHash();
    TRepDataset empty(*table);
    // Only the ID is set and no hash is calculated, so each later column has to come back as null.
    empty.GetItem(0).SetAsString("EMPTY");

    open.transaction.Start();
    TSqlQuery insert(open.connection, open.transaction);
    insert.SetSQL("insert into ROUNDTRIP values (:id, :hash, :lastupdate, :n, :f, :t, :s, :b, :x, :m)");
    for (TRepDataset* row : {&full, &empty}) {
      // Items and parameters pair by index, so the names in the insert must follow the table's
      // column order. Each parameter is set again for each row, so nothing of the full row stays
      // behind for the empty one.
      for (int i = 0; i < row->GetCount(); ++i) SetParamFromItem(row->GetItem(i), insert.Param(i));
      insert.ExecSQL();
      TMemoryStream image;
      row->SaveToStream(image);
      // Saved in the order full, empty; the reading loop relies on it when it compares with
      // images[r].
      images.emplace_back(image.View());
    }
    open.transaction.Commit();

    open.transaction.Start();
    TSqlQuery select(open.connection, open.transaction);
    select.SetSQL("select * from ROUNDTRIP where ID = :0");
    for (size_t r = 0; r < 2; ++r) {
      SCOPED_TRACE(r);
      select.Param(0).SetString(r == 0 ? "FULL" : "EMPTY");
      select.Open();
      ASSERT_FALSE(select.Eof());
      TRepDataset read(*table);
      for (int i = 0; i < read.GetCount(); ++i) SetItemFromField(read.GetItem(i), select.Field(i));
      select.Close();
      TMemoryStream image;
      read.SaveToStream(image);
      // Comparing the streamed forms checks the whole row at once; the single checks after it make
      // a failure easier to place.
      EXPECT_EQ(std::string(image.View()), images[r]);
      if (r == 0) {
        EXPECT_EQ(read.FindItem("t")->GetAsDateTime(), stamp) << "exact to 1/10000 s";
        EXPECT_EQ(read.FindItem("x")->GetAsString(), bytes);
        EXPECT_EQ(read.FindItem("s")->GetAsString(), "a" + emoji);
      } else {
        // Starts at 1 because item 0 is the ID, which the empty row does have.
        for (int i = 1; i < read.GetCount(); ++i)
          EXPECT_FALSE(read.GetItem(i).IsSet()) << read.GetItem(i).Name();
      }
    }
    open.transaction.Commit();
  }
  // An independent client sees the same values.
  std::string out = testsupport::RunIsql(
      db.Path(),
      "set list on; select N, F, T, S, B, octet_length(X) as XLEN, M from ROUNDTRIP where ID = 'FULL';"
      " select count(*) as NULLS from ROUNDTRIP where ID = 'EMPTY' and N is null and S is null "
      "and X is null and B is null;");
  EXPECT_NE(out.find("-5000000000"), std::string::npos) << out;
  EXPECT_NE(out.find("0.1000000000000000"), std::string::npos) << out;
  EXPECT_NE(out.find("2024-05-01 12:34:56.1234"), std::string::npos) << out;
  EXPECT_NE(out.find("a" + emoji), std::string::npos) << out;
  EXPECT_NE(out.find("<false>"), std::string::npos) << out;
  // In list mode isql pads the column name, so the spaces belong to the expected text. Five bytes
  // show that the zero bytes did not cut the blob short.
  EXPECT_NE(out.find("XLEN                            5"), std::string::npos) << out;
  EXPECT_NE(out.find("NULLS                           1"), std::string::npos) << out;
}

// ------------------------------------------------------------ row triples

std::unique_ptr<TDBTableRowTriple> Triple(const std::string& id, const std::string& hash, double last) {
  auto t = std::make_unique<TDBTableRowTriple>();
  t->ID = id;
  t->Hash = hash;
  t->LastUpdate = last;
  return t;
}

TEST(RowTriples, StreamLayoutAndRoundTrip) {
  const std::string id(40, 'A'), hash(40, 'f');
  TDBTableRowTripleList list;
  list.Add(Triple(id, hash, 45413.5));
  list.Add(Triple("", "", 0.0));
  list.Add(Triple("b", "c", -1.25));
  TMemoryStream stream;
  list.SaveToStream(stream);
  // A triple is a 4-byte length and the ID, a 4-byte length and the hash, then an 8-byte date:
  // 4+40+4+40+8 = 96, 4+4+8 = 16 and 5+5+8 = 18.
  EXPECT_EQ(stream.GetSize(), 96 + 16 + 18) << "40/40 triple 96 bytes, empty 16, one-letter 18";
  std::string_view bytes = stream.View();
  // 0x28 is 40, least significant byte first. The hash length follows at 4+40 = 44 and the date at
  // 44+4+40 = 88.
  EXPECT_EQ(bytes.substr(0, 4), std::string_view("\x28\0\0\0", 4));
  EXPECT_EQ(bytes.substr(44, 4), std::string_view("\x28\0\0\0", 4));
  // The double 45413.5 in little-endian order.
  EXPECT_EQ(bytes.substr(88, 8), std::string_view("\0\0\0\0\xB0\x2C\xE6\x40", 8));

  TDBTableRowTripleList read;
  read.Add(Triple("kept", "", 1.0));
  // Saving leaves the position at the end, so the stream is rewound before loading.
  stream.SetPosition(0);
  read.LoadFromStream(stream);
  ASSERT_EQ(read.GetCount(), 4) << "loading appends";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(read.GetItem(i + 1).ID, list.GetItem(i).ID);
    EXPECT_EQ(read.GetItem(i + 1).Hash, list.GetItem(i).Hash);
    EXPECT_EQ(read.GetItem(i + 1).LastUpdate, list.GetItem(i).LastUpdate);
  }

  TDBTableRowTripleList empty;
  TMemoryStream nothing;
  empty.SaveToStream(nothing);
  // There is no count or header: an empty list writes nothing, and loading runs until the stream
  // ends.
  EXPECT_EQ(nothing.GetSize(), 0);
  empty.LoadFromStream(nothing);
  EXPECT_EQ(empty.GetCount(), 0);
}

TEST(RowTriples, TruncatedStreamRaisesAndKeepsEarlierTriples) {
  TDBTableRowTripleList list;
  list.Add(Triple(std::string(40, '1'), std::string(40, '2'), 1.0));
  list.Add(Triple(std::string(40, '3'), std::string(40, '4'), 2.0));
  TMemoryStream full;
  list.SaveToStream(full);
  struct TCase {
    const char* name;
    std::string bytes;
  };
  std::string whole(full.View());
  // A length of 2147483647 with a single byte behind it.
  std::string hugeLength = whole.substr(0, 96) + std::string("\xFF\xFF\xFF\x7F", 4) + "x";
  // The same four bytes read as a signed number are -1.
  std::string negativeLength = whole.substr(0, 96) + std::string("\xFF\xFF\xFF\xFF", 4);
  // Each case keeps the first 96-byte triple whole and breaks the second. A cut at 96+90 leaves 2
  // of the 8 date bytes, one at 96+2 half of the ID's length.
  const TCase cases[] = {
      {"InsideSecondDate", whole.substr(0, 96 + 90)},
      {"InsideSecondLength", whole.substr(0, 96 + 2)},
      {"LengthBeyondEnd", hugeLength},
      {"NegativeLength", negativeLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TDBTableRowTripleList read;
    TMemoryStream stream(c.bytes);
    EXPECT_THROW(read.LoadFromStream(stream), EReadError);
    // The broken triple is not added, not even in part, while the one read before it stays.
    ASSERT_EQ(read.GetCount(), 1);
    EXPECT_EQ(read.GetItem(0).ID, std::string(40, '1'));
  }
}

TEST(RowTriples, IndexOfComparesIDsExactlyAndDeleteFrees) {
  TDBTableRowTripleList list;
  list.Add(Triple("abc", "1", 0));
  list.Add(Triple("ABC", "2", 0));
  list.Add(Triple("abc", "3", 0));
  // Only the ID is filled in, since the search compares nothing else.
  TDBTableRowTriple probe;
  probe.ID = "ABC";
  EXPECT_EQ(list.IndexOf(probe), 1);
  probe.ID = "abc";
  EXPECT_EQ(list.IndexOf(probe), 0) << "the first match";
  probe.ID = "aBc";
  EXPECT_EQ(list.IndexOf(probe), -1);
  list.Delete(0);
  probe.ID = "abc";
  // Deleting index 0 moves the others down: "ABC" is now at 0 and the second "abc", with hash "3",
  // at 1.
  EXPECT_EQ(list.IndexOf(probe), 1);
  EXPECT_EQ(list.GetItem(1).Hash, "3");
}

}  // namespace
