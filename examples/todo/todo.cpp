#include "sdk/trvk.h"
trvk::sdk::Router todoApp();
int main() { return trvk::sdk::runApplication(todoApp()); }
