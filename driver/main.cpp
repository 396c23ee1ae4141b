// trvk: a CGI program that hands each request to a resident application, or,
// started as FastCGI servers start their responders, a resident responder
// that does the same for many requests at once; "trvk serve" starts the
// development server, trvk-serve beside it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "driver/cgi_document_form.h"
#include "driver/dev_server/dev_server_start.h"
#include "driver/fastcgi_server.h"
#include "driver/request_driver.h"

namespace {

// The response is written once, at the end, to the web server's pipe: a
// buffer of its size takes an ordinary page in one write, and being given
// one spares stdio the look at what standard output is.
char responseBuffer[64 * 1024];

}  // namespace

int main(int argc, char** argv) {
  if (trvk::asksForDevServer(argc, argv)) return trvk::startDevServer(argc, argv);
  if (trvk::startedAsCgi(argc, argv)) {
    if (trvk::wantsDocumentForm(std::getenv(trvk::kResponseFormVariable))) {
      std::FILE* out =
          trvk::openDocumentFormStream(STDOUT_FILENO, responseBuffer, sizeof responseBuffer);
      if (out != nullptr) {
        const int status = trvk::runRequest(trvk::systemServices(), stdin, out);
        std::fclose(out);
        return status;
      }
    }
    std::setvbuf(stdout, responseBuffer, _IOFBF, sizeof responseBuffer);
    return trvk::runRequest(trvk::systemServices(), stdin, stdout);
  }
  return trvk::runFastCgi(argc, argv, trvk::systemServices());
}
