// upload: an upload form; each file is saved in the folder uploads under a safe name.
//   GET / (the form), POST / (multipart/form-data, the field "file")
#include <stdexcept>

#include "sdk/trvk_sdk.h"

using namespace trvk::sdk;

Router uploadApp(std::string uploads) {
  static const Templates templates;
  RouterOptions options;
  options.maxUploadBytes = 8 << 20;  // larger: 413 Content Too Large
  Router router(options);
  router.get("/", [](const Request&) { return templates.page("upload.html"); });
  router.post("/", [uploads](const Request& request) {
    const FormResult sent = form(request);
    const FormFile* file = sent.data.file("file");
    const std::string name = file == nullptr ? "" : secureFilename(file->fileName);
    if (name.empty()) abort(400, "choose a file to upload");
    const SaveResult saved = file->save(uploads);
    if (saved.exists) abort(409, "a file of that name is there already");
    if (!saved.ok()) throw std::runtime_error(saved.error);
    return templates.page("uploaded.html", {{"name", name}, {"size", file->content.size()}});
  });
  return router;
}
