/*
 * Runs the to-do router as a program, with runApplication's result as exit status.
 */
#include "sdk/trvk_sdk.h"
trvk::sdk::Router todoApp();
int main() { return trvk::sdk::runApplication(todoApp()); }
