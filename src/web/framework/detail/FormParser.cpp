/*
 * Turns the three sources of request parameters, the query string, a URL-encoded body and a
 * multipart body, into entries of one TRequestParams. The two text forms share the same split at
 * "&" and the same decoding. The multipart parser instead walks the body stream by an explicit
 * position, which its helpers move forward, and reuses one buffer for searching, reading lines and
 * copying. Parsing stops as soon as the parameter list refuses an entry, and entries added before
 * that stay.
 */
#include "web/framework/detail/FormParser.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "host/HugeStream.h"
#include "platform/Text.h"
#include "web/framework/Http.h"

namespace web::detail {

namespace {

/// Blocks the multipart parser reads the body in.
constexpr std::size_t kBlock = 65536;

// Callers cut the text at "&" before calling this, so an encoded "%26" ends up inside a value and
// doesn't split it.
std::string DecodeFormPiece(std::string_view piece) {
  std::string text(piece);
  // Plus signs must go before the percent decoding: "a+b%2Bc" becomes "a b+c", while the other
  // order would turn the encoded plus into a blank too.
  std::replace(text.begin(), text.end(), '+', ' ');
  return PercentDecode(text);
}

// Only the line is folded to upper case, so `name` has to be passed in capitals.
bool StartsWithUpper(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (platform::UpperAscii(line[i]) != name[i]) return false;
  }
  return true;
}

/// Reads up to `count` bytes at `position` into `out`; answers the count.
std::size_t ReadAt(TStream& body, std::int64_t position, char* out, std::size_t count) {
  // Each read seeks first, so callers needn't care where an earlier search or copy left the
  // stream.
  body.Seek(position, TSeekOrigin::Beginning);
  return body.Read(out, count);
}

/// The position of the first `needle` at or after `from`, or -1. The
/// needle may straddle two blocks: each block keeps the last
/// (needle length - 1) bytes of the one before.
std::int64_t FindInStream(TStream& body, std::int64_t from, std::string_view needle,
                          std::vector<char>& buffer) {
  if (needle.empty()) return -1;
  std::int64_t size = body.GetSize();
  // The extra needle length keeps every full step longer than a block: with a 4-byte needle 65540
  // bytes are read and the start moves on by 65537, so the last 3 bytes are read again.
  buffer.resize(kBlock + needle.size());
  std::int64_t blockStart = from;
  while (blockStart < size) {
    std::size_t got = ReadAt(body, blockStart, buffer.data(), buffer.size());
    // Besides ending the search, this keeps the step below at one byte or more, so the loop can't
    // stand still.
    if (got < needle.size()) return -1;
    std::string_view window(buffer.data(), got);
    std::size_t at = window.find(needle);
    if (at != std::string_view::npos) return blockStart + static_cast<std::int64_t>(at);
    if (blockStart + static_cast<std::int64_t>(got) >= size) return -1;
    blockStart += static_cast<std::int64_t>(got - (needle.size() - 1));
  }
  return -1;
}

/// The line at `position` up to CR LF, moving the position past it. False
/// when no CR LF comes within kMaxBodyLine bytes or before the end.
bool ReadBodyLine(TStream& body, std::int64_t& position, std::string& line, std::vector<char>& buffer) {
  // The two extra bytes leave room for CR LF after a line of exactly kMaxBodyLine bytes.
  buffer.resize(kMaxBodyLine + 2);
  std::size_t got = ReadAt(body, position, buffer.data(), buffer.size());
  std::string_view window(buffer.data(), got);
  std::size_t at = window.find("\r\n");
  if (at == std::string_view::npos) return false;
  line.assign(window.substr(0, at));
  position += static_cast<std::int64_t>(at + 2);
  return true;
}

/// Copies the part's bytes from `position` up to the delimiter CR LF "--"
/// boundary into `target` (positioned at its start afterwards) and leaves
/// the position at the delimiter. False when no delimiter follows.
bool CopyPartData(TStream& body, std::int64_t& position, const std::string& delimiter, TStream& target,
                  std::vector<char>& buffer) {
  std::int64_t at = FindInStream(body, position, delimiter, buffer);
  if (at < 0) return false;
  std::int64_t remaining = at - position;
  // The search has moved the stream past the part's start, so the copy has to seek back.
  body.Seek(position, TSeekOrigin::Beginning);
  buffer.resize(kBlock);
  while (remaining > 0) {
    std::size_t piece = static_cast<std::size_t>(std::min<std::int64_t>(remaining, kBlock));
    body.ReadBuffer(buffer.data(), piece);
    target.WriteBuffer(buffer.data(), piece);
    remaining -= static_cast<std::int64_t>(piece);
  }
  target.Seek(0, TSeekOrigin::Beginning);
  position = at;
  return true;
}

}  // namespace

std::string ParseURI(std::string_view target, TRequestParams& params) {
  std::size_t question = target.find('?');
  std::string_view beforeQuery = target.substr(0, question);
  std::size_t scheme = beforeQuery.find("://");
  if (scheme != std::string_view::npos && beforeQuery.find('/') > scheme) {
    // An absolute target: scheme, user information and host go.
    std::string_view rest = beforeQuery.substr(scheme + 3);
    std::size_t slash = rest.find('/');
    beforeQuery = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  std::size_t slash = beforeQuery.find('/');
  std::string path = slash == std::string_view::npos ? std::string() : std::string(beforeQuery.substr(slash));
  if (question != std::string_view::npos && question + 1 < target.size()) {
    std::string_view query = target.substr(question + 1);
    for (;;) {
      std::size_t amp = query.find('&');
      if (!params.Add(DecodeFormPiece(query.substr(0, amp)))) break;
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  return path;
}

bool ParseUrlEncodedForm(TStream& body, TRequestParams& params) {
  // The size is checked before reading because the whole body is then held in memory. This is the
  // only case that answers false; a refused parameter merely ends the loop.
  if (body.GetSize() > kMaxUrlEncodedBody) return false;
  body.Seek(0, TSeekOrigin::Beginning);
  std::string text = body.ReadRest();
  std::string_view rest = text;
  for (;;) {
    std::size_t amp = rest.find('&');
    std::string piece = DecodeFormPiece(rest.substr(0, amp));
    // A field without a value is stored as "name=", whereas ParseURI passes such a piece on
    // unchanged.
    if (piece.find('=') == std::string::npos) piece += '=';
    if (!params.Add(std::move(piece))) break;
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return true;
}

// A missing key gives an empty string, and a value without its closing quote runs to the end of
// the text.
void ParseDispositionNames(std::string_view text, std::string& name, std::string& fileName) {
  auto after = [text](std::string_view key) {
    std::size_t at = text.find(key);
    if (at == std::string_view::npos) return std::string();
    std::string_view rest = text.substr(at + key.size());
    return std::string(rest.substr(0, rest.find('"')));
  };
  name = after("name=\"");
  fileName = after("filename=\"");
}

void ParseMultipartForm(TStream& body, const std::string& boundary, TRequestParams& params) {
  if (boundary.empty()) return;
  const std::string delimiter = "\r\n--" + boundary;
  std::vector<char> buffer;
  std::int64_t size = body.GetSize();
  std::int64_t position = 0;
  std::string line;
  while (position < size) {
    // The search is for the bare boundary, not the delimiter, since the first one has no CR LF
    // before it and a text field's line has already consumed its own.
    std::int64_t at = FindInStream(body, position, boundary, buffer);
    if (at < 0) return;
    // The two bytes skipped are the CR LF after a boundary, or the "--" after the closing one. In
    // the latter case a final CR LF reads as an empty header block, and the next line read fails
    // and ends the parsing.
    position = at + static_cast<std::int64_t>(boundary.size()) + 2;
    if (position >= size) return;

    std::string disposition;
    std::string contentType;
    for (;;) {
      if (!ReadBodyLine(body, position, line, buffer)) return;
      if (line.empty()) break;
      std::size_t blank = line.find(' ');
      std::string value = blank == std::string::npos ? line : line.substr(blank + 1);
      if (StartsWithUpper(line, "CONTENT-DISPOSITION:")) {
        disposition = std::move(value);
      } else if (StartsWithUpper(line, "CONTENT-TYPE:")) {
        contentType = std::move(value);
      }
    }

    std::string name;
    std::string fileName;
    ParseDispositionNames(disposition, name, fileName);
    // The presence of a content type, not of a file name, decides that a part is kept as a data
    // stream. Other parts become plain text parameters.
    if (!contentType.empty()) {
      auto item = std::make_unique<TDataFormParamItem>();
      item->Data = std::make_unique<THugeStream>(TDataFormParamItem::kMemoryLimit);
      // A part that the body ends inside is dropped with its stream.
      if (!CopyPartData(body, position, delimiter, *item->Data, buffer)) return;
      item->Name = std::move(name);
      item->FileName = std::move(fileName);
      item->ContentType = std::move(contentType);
      if (!params.AddItem(std::move(item))) return;
    } else {
      if (!ReadBodyLine(body, position, line, buffer)) return;
      int index = params.IndexOfName(name);
      if (index < 0) {
        if (!params.Add(name + "=" + line)) return;
      } else if (!line.empty()) {
        // For a repeated field the last value that isn't empty wins: "1", "", "2" ends as "2", and
        // "1", "" stays "1".
        params.SetValue(static_cast<std::size_t>(index), line);
      }
    }
  }
}

}  // namespace web::detail
