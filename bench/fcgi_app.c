/* fcgi_app: a resident FastCGI application (libfcgi) listening on the
 * Unix-domain socket named by its argument and answering every request with
 * the same fixed response as floor_cgi (a POST with the body's length, the
 * body read in libfcgi's 8 KiB pieces). cgi-fcgi -bind -connect bridges a
 * CGI request to it; that pair is what trvk is compared with. */
#include <fcgiapp.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: fcgi_app SOCKET\n");
    return 2;
  }
  if (FCGX_Init() != 0) return 1;
  const int listener = FCGX_OpenSocket(argv[1], 1024);
  if (listener < 0) {
    fprintf(stderr, "fcgi_app: cannot listen on %s\n", argv[1]);
    return 1;
  }
  FCGX_Request request;
  if (FCGX_InitRequest(&request, listener, 0) != 0) return 1;
  while (FCGX_Accept_r(&request) >= 0) {
    /* A body is read whole, in libfcgi's way, and its length answered. */
    char piece[8192];
    long length = 0;
    int n;
    while ((n = FCGX_GetStr(piece, sizeof piece, request.in)) > 0) length += n;
    if (length > 0) {
      FCGX_FPrintF(request.out, "Status: 200 OK\r\nContent-type: text/plain\r\n\r\n%ld\n", length);
    } else {
      FCGX_PutS("Status: 200 OK\r\nContent-type: text/plain\r\nContent-Length: 3\r\n\r\nok\n",
                request.out);
    }
    FCGX_Finish_r(&request);
  }
  return 0;
}
