#pragma once

#include <memory>
#include <string>
#include <vector>

#include "db/AccessLog.h"
#include "hl7/HL7Control.h"
#include "hl7/HL7DataTypes.h"
#include "support/db/DBInterfaceFixture.h"

namespace hl7control {

/// The seed role "HL7 Application" (holds "hl7_writeto").
inline constexpr const char* kHL7Role = "2E4AD6744632176C502A73CCA1CC13C64A18CACA";
/// The seed role "Modality" (no "hl7_writeto").
inline constexpr const char* kModalityRole = "CD013EE6C0516B687FA0A414E3799F7DA8AD4A33";

/// One ADT message: MSH from HIS/WARD with the type, control ID and MSH-11
/// and -12; EVN; PID with PID-3 `pid3`, PID-5 `name`, PID-7 19700101 and
/// PID-8 `sex`; PV1 with PV1-2 "I" and PV1-19 `visit`; `extra` segments
/// after PV1. Segments end with CR.
struct TADT {
  std::string type = "ADT^A01";
  std::string control = "MSG0001";
  std::string processing = "P";
  std::string version = "2.3.1";
  std::string application = "HIS";
  std::string facility = "WARD";
  std::string pid3 = "4711^^^HOSP";
  std::string name = "Muster^Max";
  std::string sex = "M";
  std::string visit = "V1";
  bool withPV1 = true;
  std::string charset;  ///< MSH-18 when not empty
  std::vector<std::string> extra;
  std::string Text() const;
};

/// One segment from numbered fields (field 1 follows the segment ID);
/// fields not given stay empty. No CR.
std::string Segment(const std::string& id, const std::vector<std::pair<int, std::string>>& fields);

/// One ORM message: MSH from HIS/WARD, PID as in TADT, PV1 with PV1-2 "I",
/// one ORC and one OBR per order control code in `orders` (ORC-1 the code,
/// ORC-2 and OBR-2 `placer`, ORC-3 `filler`, ORC-7 with a start, ORC-9, ORC-12,
/// ORC-17, OBR-4 with a procedure text and OBR-16 filled), then `extra` segments.
struct TORM {
  std::string type = "ORM^O01";
  std::string control = "ORD0001";
  std::string pid3 = "4711^^^HOSP";
  std::string name = "Muster^Max";
  std::vector<std::string> orders = {"NW"};
  std::string placer = "PO1";
  std::string filler;
  bool withPV1 = true;
  bool withOrderControl = true;
  std::vector<std::string> extra;
  std::string Text() const;
};

/// An acknowledgement read back: its segments' encoded fields.
struct TAck {
  explicit TAck(const std::string& text);
  /// The encoded value of field `n` of the first segment `id`; "<none>"
  /// when the segment or field is missing.
  std::string Field(const std::string& id, int n) const;
  bool Has(const std::string& id) const;
  /// MSA-6 component 1, the condition's code.
  std::string Code() const;
  /// ERR-3 component 9, the error text.
  std::string ErrorText() const;
  std::string raw;
  std::unique_ptr<THL7Message> message;
};

/// A running THL7Control over a fresh database on a loopback port, with an
/// access log of its own; the default mapping.
class TControlFixture {
 public:
  TControlFixture();
  ~TControlFixture();

  THL7Control& Control() { return control_; }
  TDBInterface& DB() { return db_.DB(); }
  dbitest::TTestDatabase& Database() { return db_; }
  int Port() const { return control_.GetListenPort(); }

  /// Inserts an HL7 partner; answers its ID.
  std::string AddPartner(const std::string& application, const std::string& facility,
                         const std::string& ip = "127.0.0.1", int status = 1,
                         const std::string& role = kHL7Role, const std::string& forceCharset = {});
  /// Sends the text over a new connection; answers the reply ("" when none).
  std::string Send(const std::string& text);
  TAck SendAck(const std::string& text) { return TAck(Send(text)); }
  /// A count of rows of a select.
  int Count(const std::string& sql);
  std::string Value(const std::string& sql) { return db_.QueryValue(sql); }
  /// The global log holds a line containing `text`.
  static bool Logged(const std::string& text);

 private:
  dbitest::TTestDatabase db_;
  TAccessLog accessLog_;
  THL7Control control_;
};

}  // namespace hl7control
