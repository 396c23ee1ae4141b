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
void deliverResult(const Failure& failure, std::FILE* out, std::string_view details = {});

// text with <, >, &, " and ' written as character references.
std::string escapeHtml(std::string_view text);

}  // namespace trvk
