/*
 * Runs slowApp with eight workers, so eight requests can wait together.
 */
#include "sdk/trvk_sdk.h"
trvk::sdk::Router slowApp();
int main() { trvk::sdk::AppOptions eight; eight.workers = 8; return runApplication(slowApp(), eight); }
