/*
 * Parses PEM text into an OpenSSL certificate and gives its names and dump as plain strings. The
 * file and stream loaders both end in LoadFromString, which drops the former certificate and the
 * cached subject before it parses. The text getters read the certificate held in Impl and return
 * empty text without one. Names and dump alike pass through DecodeHexEscapes, because OpenSSL's
 * one-line names write unprintable bytes as "\xHH".
 */
#include "host/X509Certificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>

#include "platform/Stream.h"
#include "platform/Text.h"

namespace {

// Discards every error queued on this thread, so that a failed load leaves
// nothing behind for other OpenSSL users of the thread.
void ClearErrors() { ERR_clear_error(); }

struct TBioDeleter {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using TBioPtr = std::unique_ptr<BIO, TBioDeleter>;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string OneLine(X509_NAME* name) {
  if (name == nullptr) return {};
  // OpenSSL writes at most this many bytes, closing zero included, so a longer name comes out cut.
  char buffer[4096] = {};
  if (X509_NAME_oneline(name, buffer, sizeof(buffer)) == nullptr) {
    ClearErrors();
    return {};
  }
  return DecodeHexEscapes(buffer);
}

}  // namespace

std::string DecodeHexEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // An escape needs four characters, hence i + 3. "\xC3\xBC" gives the bytes 195 (12 * 16 + 3)
    // and 188, the UTF-8 form of one letter.
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      int high = HexValue(text[i + 2]);
      int low = HexValue(text[i + 3]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 4;
        continue;
      }
    }
    // A broken escape passes on its backslash alone, so an escape right behind it is still found:
    // "\x\x41" becomes "\xA".
    out += text[i++];
  }
  return out;
}

// ------------------------------------------------------- TDistinguishedName

TDistinguishedName::TDistinguishedName(std::string_view oneLine) {
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = oneLine.find('/', start);
    // At the last item slash is npos, and npos - start still exceeds what is left, so substr takes
    // the tail. Empty text yields one empty item.
    items_.emplace_back(oneLine.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
}

std::string TDistinguishedName::GetValue(std::string_view name) const {
  for (const auto& item : items_) {
    std::size_t eq = item.find('=');
    // Equal lengths keep both indexes below in range and stop "CN" from matching a longer name.
    if (eq == std::string::npos || eq != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < eq && same; ++i)
      same = platform::LowerAscii(item[i]) == platform::LowerAscii(name[i]);
    // Only the first "=" separates, so a value keeps any later ones.
    if (same) return item.substr(eq + 1);
  }
  return {};
}

// --------------------------------------------------------- TX509Certificate

struct TX509Certificate::Impl {
  X509* cert = nullptr;
  ~Impl() {
    if (cert != nullptr) X509_free(cert);
  }
};

TX509Certificate::TX509Certificate() : impl_(std::make_unique<Impl>()) {}
TX509Certificate::~TX509Certificate() = default;

void TX509Certificate::LoadFromFile(const std::string& fileName) {
  TFileStream file(fileName, TFileMode::OpenRead);
  LoadFromStream(file);
}

void TX509Certificate::LoadFromStream(TStream& stream) {
  stream.SetPosition(0);
  LoadFromString(stream.ReadRest());
}

void TX509Certificate::LoadFromString(std::string_view pem) {
  if (impl_->cert != nullptr) {
    X509_free(impl_->cert);
    impl_->cert = nullptr;
  }
  // Without this GetSubject would go on giving the former certificate's names. References it
  // returned earlier end here.
  subject_.reset();
  ClearErrors();
  // BIO_write takes its length as an int, so longer text is turned away before the cast.
  if (pem.empty() || pem.size() > static_cast<std::size_t>(INT_MAX)) return;
  TBioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) {
    ClearErrors();
    return;
  }
  if (BIO_write(bio.get(), pem.data(), static_cast<int>(pem.size())) == static_cast<int>(pem.size())) {
    impl_->cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  }
  ClearErrors();
}

bool TX509Certificate::IsLoaded() const { return impl_->cert != nullptr; }

std::string TX509Certificate::GetIssuerText() const {
  return impl_->cert ? OneLine(X509_get_issuer_name(impl_->cert)) : std::string();
}

std::string TX509Certificate::GetSubjectText() const {
  return impl_->cert ? OneLine(X509_get_subject_name(impl_->cert)) : std::string();
}

const TDistinguishedName& TX509Certificate::GetSubject() {
  // With nothing loaded this caches a name without attributes, which the reset in the next load
  // discards.
  if (!subject_) subject_ = std::make_unique<TDistinguishedName>(GetSubjectText());
  return *subject_;
}

std::string TX509Certificate::GetAsText() const {
  if (impl_->cert == nullptr) return {};
  TBioPtr bio(BIO_new(BIO_s_mem()));
  std::string raw;
  if (bio && X509_print(bio.get(), impl_->cert) == 1) {
    std::size_t pending = BIO_ctrl_pending(bio.get());
    raw.resize(pending);
    int n = pending == 0 ? 0 : BIO_read(bio.get(), raw.data(), static_cast<int>(pending));
    // Shrinks to the bytes really read; a failed read leaves the text empty.
    raw.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  ClearErrors();
  std::string decoded = DecodeHexEscapes(raw);
  std::string text;
  text.reserve(decoded.size() + decoded.size() / 32);
  for (char c : decoded) {
    // Runs after decoding, so a line feed that came from an escape gets its CR too.
    if (c == '\n') text += '\r';
    text += c;
  }
  return text;
}
