// The CGI intake: the method, the query text, the body and the translated
// path, as the web server hands them over.
#pragma once

#include <cstdio>

#include "core/failure.h"
#include "core/request_state.h"
#include "platform/services.h"

namespace trvk {

// Reads REQUEST_METHOD, QUERY_STRING, CONTENT_LENGTH and the body (exactly
// CONTENT_LENGTH bytes from in, or fewer when it ends first), and
// PATH_TRANSLATED, the variables from env (environ for a CGI request); a
// body in state.givenBody is taken in place of reading in. The
// method and query views point into env. Chooses argText. Fails when a
// buffer cannot be allocated.
StepResult readCgiRequest(RequestState& state, const Services& services, char* const* env,
                          std::FILE* in);

// CONTENT_LENGTH as the intake reads it: leading blanks, a sign and digits, as
// atoi does, saturating instead of overflowing. A negative value counts as 0.
int contentLengthValue(const char* text);

}  // namespace trvk
