// Reading an HTML form out of a request: the urlencoded text of a query or
// body, and a multipart/form-data body with its uploaded files.
//
// trvk hands the application the query and body exactly as the client sent
// them; these parsers decode them (sdk/trvk_http.h reads them straight from
// a Request).
//
// application/x-www-form-urlencoded: fields separated by '&', each
// "name=value" (a bare "name" has an empty value); '+' stands for a blank
// and "%XY" (two hex digits) for the byte 0xXY. A '%' not followed by two
// hex digits is kept as it stands.
//
// multipart/form-data (RFC 7578 on RFC 2046), with the boundary B taken from
// the Content-Type:
//
//   [preamble CRLF] "--" B [blanks] CRLF
//   header lines, each ending in CRLF, then CRLF
//   content (any bytes)
//   CRLF "--" B [blanks] CRLF          ... next part
//   CRLF "--" B "--" [anything]        the close; what follows is ignored
//
// Each part needs "Content-Disposition: form-data; name=..."; a part whose
// disposition has a filename parameter is an uploaded file (an empty one
// when the browser sends filename="" for a file input left empty).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trvk::sdk {

// RFC 2046 caps a boundary at 70 characters; a longer one is no boundary a
// client could have meant.
inline constexpr std::size_t kMaxBoundaryLength = 70;
// A browser's part header block is two or three short lines; anything near
// this is not a form.
inline constexpr std::size_t kMaxPartHeaderBytes = 16 * 1024;
// Fields (and parts) a page gets back; a form with more is refused rather
// than shown in part.
inline constexpr std::size_t kMaxFields = 1000;

// One text field, decoded.
struct FormField {
  std::string name;
  std::string value;
};

// What FormFile::save did: the path written, or why nothing was.
struct SaveResult {
  std::string path;
  std::string error;
  bool exists = false;  // the refusal was for a file already at the path
  bool ok() const { return error.empty(); }
};

// One uploaded file. content points into the body it was parsed from.
struct FormFile {
  std::string fieldName;
  std::string fileName;  // as the browser sent it; empty when no file was chosen
  std::string contentType;
  std::string_view content;

  // Writes content to path, or into path as secureFilename(fileName) when
  // path is a folder (sdk/trvk_upload.h). A new file (mode 0640) only: a
  // file already there is refused (exists) rather than replaced, and a
  // symbolic link at path is not followed.
  SaveResult save(std::string_view path) const;
};

// Fields in the order they came, a name as often as it was sent: a multi-map.
class Fields {
 public:
  void add(std::string name, std::string value);
  // The first value of that name (names compare exactly), absent when none.
  std::optional<std::string_view> get(std::string_view name) const;
  // The first value of that name, or fallback.
  std::string_view value(std::string_view name, std::string_view fallback = {}) const;
  // Every value of that name, in order.
  std::vector<std::string_view> all(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const FormField& operator[](std::size_t i) const { return entries_[i]; }
  std::vector<FormField>::const_iterator begin() const { return entries_.begin(); }
  std::vector<FormField>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<FormField> entries_;
};

struct FormData {
  Fields fields;
  std::vector<FormFile> files;
  // The first file sent under that field name, nullptr when none.
  const FormFile* file(std::string_view fieldName) const;
};

// What a parse gives: the form, or a reason for the client when error is set.
struct FormResult {
  FormData data;
  std::string error;
  bool ok() const { return error.empty(); }
};

enum class BodyKind { kUrlEncoded, kMultipart, kOther };

// Which of the two form encodings a Content-Type names (letter case and
// parameters aside).
BodyKind bodyKind(std::string_view contentType);

// '+' and %XY decoded (a '%' without two hex digits behind it is kept).
std::string decodeFormText(std::string_view text);
// %XY decoded, '+' kept: the escapes of a path or a cookie value.
std::string decodePercent(std::string_view text);

FormResult parseUrlEncoded(std::string_view text);

// The boundary parameter of a multipart Content-Type, unquoted; an error
// when it is missing, empty or longer than kMaxBoundaryLength.
FormResult multipartBoundary(std::string_view contentType, std::string* boundary);

// body must outlive the result: the files' contents point into it.
FormResult parseMultipart(std::string_view body, std::string_view boundary);

// Either encoding, chosen by contentType; an error for any other type.
FormResult parseFormBody(std::string_view contentType, std::string_view body);

}  // namespace trvk::sdk
