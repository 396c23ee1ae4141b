// Uploaded files: a file name that is safe to save under, and saving
// (FormFile::save in sdk/trvk_form.h).
//
//   const FormFile* upload = form(request).data.file("photo");
//   const SaveResult saved = upload->save("/var/lib/photos");   // <folder>/<secureFilename>
//
// A browser's file name is the client's text: "../../etc/passwd",
// "C:\\boot.ini", "con", a name of dots or one past any file system's limit.
// The upload's size limit is the Router's maxUploadBytes
// (sdk/trvk_router.h), answered 413 before the handler.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "sdk/trvk_form.h"

namespace trvk::sdk {

// Bytes of a saved name (ext4 and most file systems take 255; room is left
// for a suffix of the application's own).
inline constexpr std::size_t kMaxFilenameLength = 200;

// A name to save an upload under, made from the browser's file name: bytes
// past ASCII and control bytes dropped, every run of '/', '\' and blanks made
// one '_', anything but letters, digits, '_', '-' and '.' dropped, leading
// dots and '_' taken off (no hidden file, no ".."), a Windows device name
// (CON, NUL, COM1, ...) given a '_' in front, at most kMaxFilenameLength
// bytes with a short extension kept. "" when nothing is left: the caller
// then picks a name of its own. The Python SDK's secure_filename gives the
// same for ASCII names (it also takes "é" to "e", where this drops it).
std::string secureFilename(std::string_view fileName);

}  // namespace trvk::sdk
