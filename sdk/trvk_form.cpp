/*
 * Turns raw form bytes into fields and files. parseFormBody picks a parser by media type: the
 * urlencoded one cuts the text at its separators and decodes each piece, while the multipart one
 * gets the boundary from the Content-Type, then walks from one boundary line to the next and hands
 * each header block and content to addPart. The functions share no state. An error replaces the
 * result with one that holds only the reason, so callers never see half a form.
 */
#include "sdk/trvk_form.h"

#include <optional>
#include <utility>

#include "sdk/ascii_text.h"

namespace trvk::sdk {
namespace {

constexpr std::string_view kCrLf = "\r\n";

using ascii::equalsIgnoringCase;
using ascii::lowerAscii;
using ascii::trimBlanks;

// -1 marks a character that is no hex digit, so callers test for >= 0 first; 'b' gives 1 + 10 =
// 11.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

FormResult failure(std::string reason) {
  FormResult result;
  result.error = std::move(reason);
  return result;
}

// Fields and files count against one limit, so 600 fields and 400 files fill a form of 1000.
std::size_t entryCount(const FormData& data) { return data.fields.size() + data.files.size(); }

std::string tooManyFields() {
  return "the form has more than " + std::to_string(kMaxFields) + " fields";
}

// The parameters of a header value such as
//   form-data; name="upload"; filename="a b.txt"
// after its first item. A quoted value ends at the next quote: browsers send
// a quote inside a name as %22, and never a backslash escape.
struct HeaderParams {
  std::vector<std::pair<std::string, std::string>> items;
  std::string error;

  std::optional<std::string> get(std::string_view name) const {
    for (const auto& [key, value] : items) {
      if (equalsIgnoringCase(key, name)) return value;
    }
    return std::nullopt;
  }
};

// Each pass drops either one ';' or one item, so repeated semicolons add no items. The text
// name="a;b"; x gives name with the value a;b and x with an empty value.
HeaderParams parseHeaderParams(std::string_view text) {
  HeaderParams params;
  while (!text.empty()) {
    text = trimBlanks(text);
    if (text.empty()) break;
    if (text.front() == ';') {
      text.remove_prefix(1);
      continue;
    }
    const std::size_t nameEnd = text.find_first_of("=;");
    std::string name(trimBlanks(text.substr(0, nameEnd)));
    if (nameEnd == std::string_view::npos || text[nameEnd] == ';') {
      params.items.emplace_back(std::move(name), std::string());
      text.remove_prefix(nameEnd == std::string_view::npos ? text.size() : nameEnd);
      continue;
    }
    text = trimBlanks(text.substr(nameEnd + 1));
    std::string value;
    if (!text.empty() && text.front() == '"') {
      // The search starts behind the opening quote and does not stop at ';'. For "a b;c" with its
      // quotes, close is 6 and the value is the 5 characters from index 1.
      const std::size_t close = text.find('"', 1);
      if (close == std::string_view::npos) {
        params.error = "a quoted value in a part's header has no closing quote";
        return params;
      }
      value = std::string(text.substr(1, close - 1));
      text.remove_prefix(close + 1);
    } else {
      const std::size_t end = text.find(';');
      value = std::string(trimBlanks(text.substr(0, end)));
      text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    }
    params.items.emplace_back(std::move(name), std::move(value));
  }
  return params;
}

// Splits "type; params" into the type and the rest after the first ';'.
std::string_view mediaType(std::string_view contentType, std::string_view* rest) {
  const std::size_t semicolon = contentType.find(';');
  if (rest != nullptr) {
    *rest = semicolon == std::string_view::npos ? std::string_view() : contentType.substr(semicolon + 1);
  }
  return trimBlanks(contentType.substr(0, semicolon));
}

// One part's header block (each line ending in CR LF) and content, added to
// data as a field or a file.
std::string addPart(std::string_view headers, std::string_view content, FormData* data) {
  std::optional<std::string_view> disposition;
  std::string_view type;
  while (!headers.empty()) {
    const std::size_t end = headers.find(kCrLf);
    const std::string_view line = headers.substr(0, end);
    headers.remove_prefix(end == std::string_view::npos ? headers.size() : end + kCrLf.size());
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return "a part's header line has no colon";
    const std::string_view name = trimBlanks(line.substr(0, colon));
    const std::string_view value = trimBlanks(line.substr(colon + 1));
    if (equalsIgnoringCase(name, "Content-Disposition")) disposition = value;
    if (equalsIgnoringCase(name, "Content-Type")) type = value;
  }
  if (!disposition) return "a part of the form has no Content-Disposition";
  std::string_view paramText;
  if (!equalsIgnoringCase(mediaType(*disposition, &paramText), "form-data")) {
    return "a part of the form is not form-data";
  }
  HeaderParams params = parseHeaderParams(paramText);
  if (!params.error.empty()) return params.error;
  std::optional<std::string> name = params.get("name");
  if (!name) return "a part of the form has no name";
  if (std::optional<std::string> fileName = params.get("filename")) {
    data->files.push_back({std::move(*name), std::move(*fileName), std::string(type), content});
  } else {
    data->fields.add(std::move(*name), std::string(content));
  }
  return {};
}

}  // namespace

BodyKind bodyKind(std::string_view contentType) {
  const std::string_view type = mediaType(contentType, nullptr);
  if (equalsIgnoringCase(type, "application/x-www-form-urlencoded")) return BodyKind::kUrlEncoded;
  if (equalsIgnoringCase(type, "multipart/form-data")) return BodyKind::kMultipart;
  return BodyKind::kOther;
}

namespace {

// A single pass that never rereads its output, so "%2541" becomes "%41" and not "A".
std::string decodeEscapes(std::string_view text, bool plusIsBlank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
               hexValue(text[i + 2]) >= 0) {
      // "%C3" gives 12 * 16 + 3 = 195, one byte; the loop's own step plus the 2 below moves past
      // all three characters.
      out.push_back(char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string decodeFormText(std::string_view text) { return decodeEscapes(text, true); }

std::string decodePercent(std::string_view text) { return decodeEscapes(text, false); }

// Neither merges repeated names nor checks kMaxFields; the parsers test the limit before a field
// is added.
void Fields::add(std::string name, std::string value) {
  entries_.push_back({std::move(name), std::move(value)});
}

// The view points into the stored field, so a later add, which may reallocate entries_, can leave
// it dangling.
std::optional<std::string_view> Fields::get(std::string_view name) const {
  for (const FormField& field : entries_) {
    if (field.name == name) return std::string_view(field.value);
  }
  return std::nullopt;
}

// A field that was sent empty yields its empty value, not fallback.
std::string_view Fields::value(std::string_view name, std::string_view fallback) const {
  return get(name).value_or(fallback);
}

std::vector<std::string_view> Fields::all(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const FormField& field : entries_) {
    if (field.name == name) values.emplace_back(field.value);
  }
  return values;
}

const FormFile* FormData::file(std::string_view fieldName) const {
  for (const FormFile& f : files) {
    if (f.fieldName == fieldName) return &f;
  }
  return nullptr;
}

// Separators are found in the raw text and decoding comes after, so "k%3Dv=1%262" is one field
// named "k=v" with the value "1&2".
FormResult parseUrlEncoded(std::string_view text) {
  FormResult result;
  while (!text.empty()) {
    const std::size_t end = text.find('&');
    const std::string_view item = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Empty items come from "a=1&&b=2" and from the '&' that a config file
    // puts behind its preset query when the request has none.
    if (item.empty()) continue;
    // Tested before the add: the 1000th field is accepted and the 1001st refuses the whole form.
    // Empty items are skipped above and do not count.
    if (entryCount(result.data) == kMaxFields) return failure(tooManyFields());
    const std::size_t equals = item.find('=');
    result.data.fields.add(
        decodeFormText(item.substr(0, equals)),
        equals == std::string_view::npos ? std::string() : decodeFormText(item.substr(equals + 1)));
  }
  return result;
}

// Does not check the media type itself; parseFormBody has done so through bodyKind. The result
// carries no data, and *boundary is written only on success.
FormResult multipartBoundary(std::string_view contentType, std::string* boundary) {
  std::string_view paramText;
  mediaType(contentType, &paramText);
  HeaderParams params = parseHeaderParams(paramText);
  if (!params.error.empty()) return failure("the Content-Type's boundary has no closing quote");
  std::optional<std::string> value = params.get("boundary");
  if (!value || value->empty()) return failure("the multipart Content-Type names no boundary");
  if (value->size() > kMaxBoundaryLength) {
    return failure("the multipart boundary is longer than " + std::to_string(kMaxBoundaryLength) +
                   " characters");
  }
  *boundary = std::move(*value);
  return {};
}

// At the top of each loop pass pos is at the "--" of a delimiter already matched in full. That
// keeps pos within body, which substr needs, as it throws for a start past the end.
FormResult parseMultipart(std::string_view body, std::string_view boundary) {
  if (boundary.empty()) return failure("the multipart Content-Type names no boundary");
  const std::string delimiter = "--" + std::string(boundary);
  const std::string innerDelimiter = std::string(kCrLf) + delimiter;

  std::size_t pos = 0;
  // Only the very start of the body may hold a delimiter without CR LF before it; elsewhere it
  // must begin a line, so "x--B" does not count.
  if (!body.starts_with(delimiter)) {
    pos = body.find(innerDelimiter);
    if (pos == std::string_view::npos) return failure("the form data holds no boundary line");
    pos += kCrLf.size();
  }
  FormResult result;
  for (;;) {
    pos += delimiter.size();
    // Comes before the blanks are skipped, because the closing "--" must follow the boundary
    // directly. A body of just the close is a form without fields.
    if (body.substr(pos, 2) == "--") return result;
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, kCrLf.size()) != kCrLf) {
      return failure("a boundary line of the form data does not end in CR LF");
    }
    pos += kCrLf.size();

    // The header block ends in an empty line; with no headers at all, that
    // empty line follows the boundary line at once.
    std::string_view headers;
    std::size_t contentStart = 0;
    if (body.substr(pos, kCrLf.size()) == kCrLf) {
      contentStart = pos + kCrLf.size();
    } else {
      // The extra 4 bytes leave room for the CR LF CR LF behind a header block of exactly the
      // limit.
      const std::string_view window = body.substr(pos, kMaxPartHeaderBytes + 4);
      const std::size_t end = window.find("\r\n\r\n");
      if (end == std::string_view::npos) {
        return failure(window.size() > kMaxPartHeaderBytes
                           ? "a part's header block is longer than " +
                                 std::to_string(kMaxPartHeaderBytes) + " bytes"
                           : "the form data ends inside a part's header block");
      }
      headers = window.substr(0, end + kCrLf.size());
      contentStart = pos + end + 4;
    }
    // The CR LF before a boundary belongs to the delimiter, not the content. The search starts at
    // contentStart, so the empty line's own CR LF cannot serve for both, and an empty value needs
    // a second one.
    const std::size_t next = body.find(innerDelimiter, contentStart);
    if (next == std::string_view::npos) {
      return failure("the form data ends before its closing boundary");
    }
    if (entryCount(result.data) == kMaxFields) return failure(tooManyFields());
    std::string why = addPart(headers, body.substr(contentStart, next - contentStart), &result.data);
    if (!why.empty()) return failure(std::move(why));
    pos = next + kCrLf.size();
  }
}

// A multipart body must outlive the result here too. The local boundary need not, since
// parseMultipart copies it into its delimiter.
FormResult parseFormBody(std::string_view contentType, std::string_view body) {
  switch (bodyKind(contentType)) {
    case BodyKind::kUrlEncoded:
      return parseUrlEncoded(body);
    case BodyKind::kMultipart: {
      std::string boundary;
      FormResult found = multipartBoundary(contentType, &boundary);
      if (!found.ok()) return found;
      return parseMultipart(body, boundary);
    }
    case BodyKind::kOther:
      break;
  }
  return failure(contentType.empty()
                     ? std::string("the form was sent without a Content-Type")
                     : "the form was sent as \"" + std::string(contentType) +
                           "\", which is neither urlencoded nor multipart/form-data");
}

}  // namespace trvk::sdk
