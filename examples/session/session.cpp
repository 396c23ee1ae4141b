// session: the signed-in page of session_app.h, installed as Session.acgi.
#include "examples/session/session_app.h"

int main() { return trvk::sdk::runApplication(trvk::examples::makeSession()); }
