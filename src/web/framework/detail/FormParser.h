#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class TStream;
class TRequestParams;

namespace web::detail {

/// Form bodies read into one text may be at most this long (5 MiB).
inline constexpr std::int64_t kMaxUrlEncodedBody = 5242880;
/// A multipart part header line or field line longer than this ends parsing.
inline constexpr std::size_t kMaxBodyLine = 8192;

/// The path of a request target (from its first "/" up to "?", with the
/// scheme, user and host of an absolute target removed; not decoded). The
/// query pairs after "?" go to `params`, each with "+" made a blank and
/// percent-decoded as a whole.
std::string ParseURI(std::string_view target, TRequestParams& params);

/// Appends "name=value" for every "&"-separated piece of the body (read
/// from its start), "+" made a blank and percent-decoded. False, adding
/// nothing, when the body is longer than kMaxUrlEncodedBody.
bool ParseUrlEncodedForm(TStream& body, TRequestParams& params);

/// Parses a multipart/form-data body from the stream (never loading it
/// whole): parts with a Content-Type become items whose streams spill to
/// temporary files beyond 5 MiB; other parts give "name=value" (first line
/// of the value; a later non-empty value of the same name replaces the
/// earlier). A part that runs into the end of the body without a further
/// boundary, or a header or field line over kMaxBodyLine, ends parsing and
/// that part is dropped; what was parsed before stays.
void ParseMultipartForm(TStream& body, const std::string& boundary, TRequestParams& params);

/// The name and file name of a part's Content-Disposition text: the texts
/// after the first `name="` and `filename="` up to the next quote.
void ParseDispositionNames(std::string_view text, std::string& name, std::string& fileName);

}  // namespace web::detail
