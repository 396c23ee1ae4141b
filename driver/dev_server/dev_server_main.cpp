// trvk-serve: the development server, which "trvk serve" starts
// (dev_server.h). Run by itself, it takes the same arguments.
#include "driver/dev_server/dev_server.h"

int main(int argc, char** argv) { return trvk::runDevServer(argc, argv, trvk::systemServices()); }
