#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

class TStream;

/// The attributes of an X.509 name given in OpenSSL's one-line form
/// ("/C=DE/O=Example/CN=host"): split at every "/" and nowhere else, so the
/// item before the first "/" is empty and a value holding "/" is cut there.
class TDistinguishedName {
 public:
  explicit TDistinguishedName(std::string_view oneLine);

  /// The value of the first item whose name equals `name` regardless of
  /// case; empty when there is none.
  std::string GetValue(std::string_view name) const;
  std::string GetCommonName() const { return GetValue("CN"); }
  std::string GetLocality() const { return GetValue("L"); }
  std::string GetOrganization() const { return GetValue("O"); }
  std::string GetPostalCode() const { return GetValue("postalCode"); }
  std::string GetStreet() const { return GetValue("street"); }
  std::string GetTitle() const { return GetValue("title"); }

  /// The "name=value" items in order.
  const std::vector<std::string>& Items() const { return items_; }

 private:
  std::vector<std::string> items_;
};

/// One X.509 certificate read from PEM text, for the certificate pages:
/// issuer and subject as one-line texts (escaped bytes turned back, so UTF-8
/// names come out as UTF-8) and the readable dump. Input that holds no PEM
/// certificate leaves the object empty: no exception, and no error left in
/// the thread's OpenSSL error queue.
class TX509Certificate {
 public:
  TX509Certificate();
  ~TX509Certificate();
  TX509Certificate(const TX509Certificate&) = delete;
  TX509Certificate& operator=(const TX509Certificate&) = delete;

  /// Raises EFOpenError when the file cannot be opened.
  void LoadFromFile(const std::string& fileName);
  /// The whole stream, from its start.
  void LoadFromStream(TStream& stream);
  /// Loads the first certificate of the PEM text.
  void LoadFromString(std::string_view pem);

  bool IsLoaded() const;
  std::string GetIssuerText() const;
  std::string GetSubjectText() const;
  /// The subject's attributes, made from GetSubjectText on the first call.
  const TDistinguishedName& GetSubject();
  /// OpenSSL's readable form of the certificate with CR LF line ends; empty
  /// when nothing is loaded.
  std::string GetAsText() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<TDistinguishedName> subject_;
};

/// `text` with each "\xHH" escape turned into its byte. An escape cut short
/// or with a digit that is not hexadecimal stays as it stands.
std::string DecodeHexEscapes(std::string_view text);
