// A JSON picture of an event, byte for byte, for applications that show what
// they received (the echo example, the test application).
//
//   {"class": C, "id": I, "pid": P, "params": [[KEYWORD, TYPE, VALUE], ...]}
//
// Every four-character code and every value is a JSON string in which each
// byte stands for the character of the same number (U+0000 to U+00FF), so
// the bytes can be recovered exactly: the class 'WWWΩ' (0x575757BD) reads
// "WWW\u00bd". '"' and '\' are escaped as \" and \\, bytes below 0x20 and
// from 0x7F up as \u00XX; every other byte stands as itself.
#pragma once

#include <string>
#include <string_view>

#include "platform/mac_types.h"
#include "sdk/trvk_app.h"

namespace trvk::sdk {

// Appends bytes to *out as a quoted JSON string.
void appendJsonBytes(std::string* out, std::string_view bytes);

// The code's four bytes, most significant first.
std::string fourCharText(FourCharCode code);

// The request's event class, id and parameters in the order received, and pid.
std::string describeEvent(const Request& request, long pid);

}  // namespace trvk::sdk
