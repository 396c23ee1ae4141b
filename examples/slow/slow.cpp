#include "sdk/trvk.h"
trvk::sdk::Router slowApp();
int main() { trvk::sdk::AppOptions eightAtOnce; eightAtOnce.workers = 8; return runApplication(slowApp(), eightAtOnce); }
