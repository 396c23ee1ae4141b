#include "driver/cgi_document_form.h"

#include <cstring>
#include <string_view>

#include "driver/fastcgi_answer.h"
#include "platform/fd.h"

namespace trvk {
namespace {

struct DocumentForm {
  int fd;
  StatusLineFilter filter;
  bool failed = false;
};

ssize_t writeDocumentForm(void* cookie, const char* buffer, std::size_t size) {
  auto* form = static_cast<DocumentForm*>(cookie);
  if (!form->failed && !writeAll(form->fd, form->filter.pass(std::string_view(buffer, size)))) {
    form->failed = true;
  }
  // A web server that left takes nothing more; the steps go on as they
  // would on a closed pipe.
  // 0, never -1: stdio takes a negative count for a huge one, and goes on
  // copying past the caller's buffer.
  return form->failed ? 0 : ssize_t(size);
}

int closeDocumentForm(void* cookie) {
  auto* form = static_cast<DocumentForm*>(cookie);
  const bool written = !form->failed && writeAll(form->fd, form->filter.finish());
  delete form;
  return written ? 0 : -1;
}

}  // namespace

bool wantsDocumentForm(const char* value) {
  return value != nullptr && std::strcmp(value, kDocumentFormValue) == 0;
}

std::FILE* openDocumentFormStream(int fd, char* buffer, std::size_t size) {
  auto* form = new (std::nothrow) DocumentForm{fd, {}};
  if (form == nullptr) return nullptr;
  const cookie_io_functions_t functions{nullptr, writeDocumentForm, nullptr, closeDocumentForm};
  std::FILE* stream = fopencookie(form, "w", functions);
  if (stream == nullptr) {
    delete form;
    return nullptr;
  }
  std::setvbuf(stream, buffer, _IOFBF, size);
  return stream;
}

}  // namespace trvk
