#pragma once

#include <string>
#include <string_view>

namespace archive::detail {
class TReceivedFile;
}

/// How TSaveDicomData stores an object: one value, set once per storing
/// object by the caller that configures it.
struct TStoreOptions {
  /// A stored SOP Instance UID arriving again is filed under a new UID
  /// instead of being refused.
  bool acceptDuplicates = false;
  /// Objects in a transfer syntax that is not compressed are written as
  /// deflated explicit VR little endian.
  bool compress = false;
  /// SaveDicomData only drops the file into the store folder "FASTSTORE",
  /// for the fast-storage importer to file later.
  bool fastStorage = false;
  /// When not empty, the value Specific Character Set must carry.
  std::string forceCharacterSet{};
  /// Record the SHA-256 of the stored file in the instance row.
  bool storeFileHash = false;
  /// Add missing study and series dates and times.
  bool insertDates = false;
  /// The sender's patient attributes overwrite the stored ones when it adds
  /// a new study to a known patient.
  bool storeOverride = false;
  /// When not empty, the value Issuer of Patient ID must carry.
  std::string issuerOfPatientId{};
  /// Without a patient-ID mapping, look for a patient of the same name and
  /// birth date before creating one.
  bool findPatientByNameAndBirthDate = false;
  /// The file of the next received data set begun while it arrived (not
  /// owned; nullptr for none). It is used only when it was begun with the
  /// head the object is stored behind and on the first of its bytes. Never
  /// part of a redo record.
  archive::detail::TReceivedFile* receivedFile = nullptr;

  /// The options that decide which rows and file an object gets, as a redo
  /// record keeps them: "name=value" lines, with "%", "=" and line ends in a
  /// value written as "%XX".
  std::string RedoText() const;
  /// The options of a redo record's text: the defaults, changed by each
  /// line of a known name; lines of other names are ignored, so that
  /// records of other versions still read.
  static TStoreOptions FromRedoText(std::string_view text);
};
