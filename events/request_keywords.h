// The request event's contract, written once: its class and id, and the
// keyword of every parameter trvk puts. trvk's event builder and the C++
// SDK read it from here; the Python SDK's trvk/wire.py spells the same
// names (keyEnvironment = b"envt") and a test of it reads this file, so a
// keyword changed here and not there fails that test (and so for the
// separator of 'envt', which trvk/request.py spells).
#pragma once

#include <string_view>

#include "platform/mac_types.h"

namespace trvk::request_keywords {

// Class 'WWWΩ' (Ω is 0xBD in Mac OS Roman), id 'sdoc'.
inline constexpr AEEventClass kRequestEventClass = 0x575757BD;
inline constexpr AEEventID kRequestEventID = fourCharCode("sdoc");

inline constexpr AEKeyword keyEnvironment = fourCharCode("envt");
inline constexpr AEKeyword keyCopyright = fourCharCode("copy");
inline constexpr AEKeyword keyVersion = fourCharCode("vers");
inline constexpr AEKeyword keyServerName = fourCharCode("svnm");
inline constexpr AEKeyword keyServerAddress = fourCharCode("sadr");
inline constexpr AEKeyword keyCookie = fourCharCode("cook");
inline constexpr AEKeyword keyHost = fourCharCode("HOST");
inline constexpr AEKeyword keyUserAgent = fourCharCode("Agnt");
inline constexpr AEKeyword keyProtocol = fourCharCode("prot");
inline constexpr AEKeyword keyServerPort = fourCharCode("svpt");
inline constexpr AEKeyword keyContentType = fourCharCode("ctyp");
inline constexpr AEKeyword keyMethod = fourCharCode("meth");
inline constexpr AEKeyword keyPathInfo = fourCharCode("scnm");
inline constexpr AEKeyword keyRemotePort = fourCharCode("rprt");
inline constexpr AEKeyword keyRemoteAddress = fourCharCode("Kcip");
inline constexpr AEKeyword keySearchText = fourCharCode("kfor");
inline constexpr AEKeyword keyReferer = fourCharCode("refr");
inline constexpr AEKeyword keyClientAddress = fourCharCode("addr");
inline constexpr AEKeyword keyPostText = fourCharCode("post");
inline constexpr AEKeyword keyDocumentRoot = fourCharCode("docr");
inline constexpr AEKeyword keyDocumentRootSpec = fourCharCode("DIRE");
// The environment's entries again, each ended by a NUL; put last.
inline constexpr AEKeyword keyEnvironmentEntries = fourCharCode("env0");

// The separator between the entries of 'envt'.
inline constexpr std::string_view kEnvSeparator = "%%";

}  // namespace trvk::request_keywords
