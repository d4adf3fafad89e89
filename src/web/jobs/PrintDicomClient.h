#pragma once

#include <cstdint>
#include <string>

#include "dicom/data/DicomDataset.h"
#include "dicom/network/DicomClient.h"
#include "dicom/network/DimseStatus.h"

class TFileDicomDataset;

/// The N-CREATE dataset of a film session: Number of Copies, Print
/// Priority, Medium Type, Film Destination, Film Session Label and Owner
/// ID, all present and empty (the print sequence sets the copies to 1), so
/// that the printer applies its own defaults.
class TBasicFilmSessionDateset : public TDicomDataset {
 public:
  TBasicFilmSessionDateset();
};

/// The N-CREATE dataset of a film box: Image Display Format
/// "STANDARD\<columns>,<rows>", Film Orientation (left out when empty),
/// Magnification Type "BILINEAR" and the reference to the film session.
class TBasicFilmBoxDateset : public TDicomDataset {
 public:
  TBasicFilmBoxDateset(const std::string& filmSessionUID, const std::string& filmOrientation, int columns,
                       int rows);
};

/// The N-SET dataset of the one image box of a film: position 1, the
/// polarity, and the film's pixel module in a Basic Grayscale Image
/// Sequence item. A grayscale film's module is copied as it is; a colour
/// film (3 samples of 8 bits) is converted to MONOCHROME2, 12 bits stored
/// in 16, by luminance (0.299 R + 0.587 G + 0.114 B), because a grayscale
/// image box does not take colour. The film dataset is not changed.
class TBasicGrayscaleImageBoxDataset : public TDicomDataset {
 public:
  TBasicGrayscaleImageBoxDataset(const std::string& polarity, TFileDicomDataset& film);
};

/// The print service class user: prints composed film pages on a DICOM
/// printer through Basic Grayscale Print Management, one film session with
/// one film box and one image box per page, all pages over one
/// association.
///
/// Calling order: host, port, AE titles, TLS and user identity on the
/// base, then ConnectToPrinter, PrintFilm per page, Release (or
/// destruction, which releases). One thread uses a client at a time.
class TPrintDicomClient : public TDicomClient {
 public:
  static constexpr const char* kGrayscalePrintMetaSOPClass = "1.2.840.10008.5.1.1.9";
  static constexpr const char* kPrinterSOPClass = "1.2.840.10008.5.1.1.16";
  static constexpr const char* kPrinterSOPInstance = "1.2.840.10008.5.1.1.17";
  static constexpr const char* kFilmSessionSOPClass = "1.2.840.10008.5.1.1.1";
  static constexpr const char* kFilmBoxSOPClass = "1.2.840.10008.5.1.1.2";
  static constexpr const char* kGrayscaleImageBoxSOPClass = "1.2.840.10008.5.1.1.4";

  /// Polarity "NORMAL", film orientation "PORTRAIT".
  TPrintDicomClient();

  void SetPolarity(const std::string& value);
  /// An empty orientation leaves Film Orientation out of the film box.
  void SetFilmOrientation(const std::string& value);
  const std::string& Polarity() const { return polarity_; }
  const std::string& FilmOrientation() const { return filmOrientation_; }

  /// Proposes the print management meta SOP classes (grayscale as context
  /// 1, colour as 3, each with the three uncompressed transfer syntaxes)
  /// and associates; true when the printer accepted the association.
  bool ConnectToPrinter();

  /// Prints the film (not taken over, not changed) as one film session:
  /// N-GET of the printer, N-CREATE of the session and of a 1,1 film box,
  /// N-SET of the image box (only when the film box response names one),
  /// N-ACTION print, N-DELETE of the session.
  ///
  /// Answers the first failing status of the session N-CREATE, the film
  /// box N-CREATE, the N-SET and the N-ACTION (a request without a
  /// response counts as DSProcessingFailure), else DSSuccess: warnings
  /// print. Nothing follows a failed session N-CREATE; after a later
  /// failure the session is still deleted. The N-GET and N-DELETE statuses
  /// do not count. Raises EDicomClientException "Not connected." without
  /// an association, and EDULException on a socket failure.
  [[nodiscard]] TDimseStatus PrintFilm(TFileDicomDataset& film);

 private:
  /// The outcome of the last request: DSSuccess for success and warnings,
  /// the failure status otherwise.
  TDimseStatus Outcome(bool answered) const;
  void Report(const std::string& text, TDicomDataset* dataset);

  std::string filmOrientation_ = "PORTRAIT";
  std::string polarity_ = "NORMAL";
};
