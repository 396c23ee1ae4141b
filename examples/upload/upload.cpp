/*
 * Runs the upload form as a program, saving into a fixed folder.
 */
#include "sdk/trvk_sdk.h"
trvk::sdk::Router uploadApp(std::string uploads);
int main() { return trvk::sdk::runApplication(uploadApp("/var/lib/trvk-uploads")); }
