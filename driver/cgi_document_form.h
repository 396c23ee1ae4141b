// CGI's document form of trvk's response, for a web server that reads the
// response's header lines itself and writes its own status line, Date and
// the site's headers: Apache's mod_cgi, whose trvk.conf asks for it with
// TRVK_RESPONSE=document. trvk's own output is a complete response, status
// line first (what a server passes on from an nph- program); in the document
// form the status line is dropped, and the Status header that trvk writes
// behind every status line that holds one carries the status (a wrapped
// answer has none: it is a 200 either way), as in the FastCGI mode.
#pragma once

#include <cstdio>

namespace trvk {

// The variable, from the web server's configuration (a client's headers
// reach a CGI program only as HTTP_*), and the value that asks for the form.
inline constexpr const char* kResponseFormVariable = "TRVK_RESPONSE";
inline constexpr const char* kDocumentFormValue = "document";

// Whether value (the variable's, or null) asks for the document form.
bool wantsDocumentForm(const char* value);

// A stream that writes what it is given to descriptor fd in the document
// form, through buffer (size bytes, the caller's, for as long as the stream
// is open). Closing it writes what is held back. Null when no stream can be
// made.
std::FILE* openDocumentFormStream(int fd, char* buffer, std::size_t size);

}  // namespace trvk
