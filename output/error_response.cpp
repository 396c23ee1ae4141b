#include "output/error_response.h"

#include "build_settings.h"

namespace trvk {

void deliverResult(const Failure& failure, std::FILE* out) {
  const HttpStatus& status = failure.status;
  const int reasonLength = static_cast<int>(status.reason.size());
  std::fprintf(out,
               "HTTP/1.1 %d %.*s\n"
               "Status: %d %.*s\n"
               "Server: %s\n"
               "Content-Length: %zu\n"
               "Content-Type: text/html\n"
               "\n",
               status.code, reasonLength, status.reason.data(), status.code, reasonLength,
               status.reason.data(), versionBanner, failure.message.size());
  // Written as bytes: nothing in the message is ever read as a format.
  std::fwrite(failure.message.data(), 1, failure.message.size(), out);
}

}  // namespace trvk
