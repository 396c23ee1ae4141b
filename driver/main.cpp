// trvk: a CGI program that hands each request to a resident application.
#include "driver/request_driver.h"

int main() { return trvk::runRequest(trvk::systemServices(), stdin, stdout); }
