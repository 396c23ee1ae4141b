// Every piece of the C++ SDK in one include, for an application:
//
//   #include "sdk/trvk_sdk.h"        // installed: <trvk/sdk.h>
//   using namespace trvk::sdk;
//
// the application loop (trvk_app.h), reading requests and answering them
// (trvk_http.h, trvk_form.h), the router with abort, error handlers, hooks
// and urlFor (trvk_router.h), the cookie session (trvk_session.h),
// templates (trvk_templates.h), saving uploads (trvk_upload.h) and cat and
// parseNumber (trvk_text.h). The test client is trvk_testing.h, for tests.
#pragma once

#include "sdk/trvk_app.h"
#include "sdk/trvk_form.h"
#include "sdk/trvk_http.h"
#include "sdk/trvk_router.h"
#include "sdk/trvk_session.h"
#include "sdk/trvk_templates.h"
#include "sdk/trvk_text.h"
#include "sdk/trvk_upload.h"
