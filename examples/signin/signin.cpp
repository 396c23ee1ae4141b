/*
 * Serves signinApp with the key file /etc/trvk/signin.key.
 */
#include "sdk/trvk_sdk.h"
trvk::sdk::Router signinApp(std::string keyFile);
int main() { return trvk::sdk::runApplication(signinApp("/etc/trvk/signin.key")); }
