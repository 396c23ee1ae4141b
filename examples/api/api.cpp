// api: the JSON API of api_app.h, installed as Api.acgi.
#include "examples/api/api_app.h"

int main() { return trvk::sdk::runApplication(trvk::examples::makeApi()); }
