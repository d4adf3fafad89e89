/*
 * Keeps the polarity and film orientation set on a print client. The film session, film box and
 * image box constructors, ConnectToPrinter and PrintFilm raise EDicomException, so code that calls
 * them has to handle that exception.
 */
#include "web/pacs/PrintDicomClient.h"

#include "dicom/data/FileDicomDataset.h"

TBasicFilmSessionDateset::TBasicFilmSessionDateset() { throw EDicomException("not built yet"); }
TBasicFilmBoxDateset::TBasicFilmBoxDateset(const std::string&, const std::string&, int, int) {
  throw EDicomException("not built yet");
}
TBasicGrayscaleImageBoxDataset::TBasicGrayscaleImageBoxDataset(const std::string&, TFileDicomDataset&) {
  throw EDicomException("not built yet");
}
TPrintDicomClient::TPrintDicomClient() = default;
// Stores the text unchecked; a later call replaces the earlier value.
void TPrintDicomClient::SetPolarity(const std::string& value) { polarity_ = value; }
void TPrintDicomClient::SetFilmOrientation(const std::string& value) { filmOrientation_ = value; }
bool TPrintDicomClient::ConnectToPrinter() { throw EDicomException("not built yet"); }
TDimseStatus TPrintDicomClient::PrintFilm(TFileDicomDataset&) { throw EDicomException("not built yet"); }
TDimseStatus TPrintDicomClient::Outcome(bool) const { return DSSuccess; }
void TPrintDicomClient::Report(const std::string&, TDicomDataset*) {}
