// go: the short names of go_app.h, installed as Go.acgi.
#include "examples/go/go_app.h"

int main() { return trvk::sdk::runApplication(trvk::examples::makeGo()); }
