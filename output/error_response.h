// The error response: a complete HTTP response whose body is a failure's
// message.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "core/failure.h"

namespace trvk {

// Writes, each line ended by a bare line feed: the status line with the
// failure's status, a Status header with the same, the Server line,
// Content-Length, Content-Type: text/html, an empty line, and the message.
// With details (the development setting's request entries), the body goes
// on behind the message with a line feed and the details, HTML-escaped, in a
// <pre> element; Content-Length counts them.
//
// A failure of the application's own handler (Failure::applicationFault)
// asked for as JSON (acceptsJson) is written as a JSON object instead:
// Content-Type: application/json and {"error": message, "status": code},
// with "details" in the development setting.
void deliverResult(const Failure& failure, std::FILE* out, std::string_view details = {},
                   bool asJson = false);

// Whether an Accept header asks for JSON rather than a page: it names
// application/json (or a +json type) and no text/html.
bool acceptsJson(std::string_view accept);

// text as the characters of a JSON string (without the quotes): quote,
// backslash and control bytes escaped, a byte that is no part of valid UTF-8
// written as U+FFFD.
std::string escapeJson(std::string_view text);

// text with <, >, &, " and ' written as character references.
std::string escapeHtml(std::string_view text);

}  // namespace trvk
