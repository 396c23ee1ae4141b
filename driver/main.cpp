// trvk: a CGI program that hands each request to a resident application, or,
// started as FastCGI servers start their responders, a resident responder
// that does the same for many requests at once.
#include "driver/fastcgi_server.h"
#include "driver/request_driver.h"

int main(int argc, char** argv) {
  if (trvk::startedAsCgi(argc, argv)) {
    return trvk::runRequest(trvk::systemServices(), stdin, stdout);
  }
  return trvk::runFastCgi(argc, argv, trvk::systemServices());
}
