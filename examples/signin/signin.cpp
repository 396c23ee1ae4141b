#include "sdk/trvk.h"
trvk::sdk::Router signinApp(trvk::sdk::RouterOptions options);
int main() { trvk::sdk::RouterOptions keys; keys.secretKeyFile = "/etc/trvk/signin.key"; return runApplication(signinApp(keys)); }
