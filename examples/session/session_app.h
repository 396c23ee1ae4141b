// session: a sign-in kept in a cookie, with a redirect after each form.
//
//   GET  /Session.acgi          who is signed in, and the form to sign in or out
//   POST /Session.acgi/login    name=... : a new session, its id in the cookie
//                               "sid" (HttpOnly, SameSite=Lax), and 303 back
//   POST /Session.acgi/logout   ends the session, removes the cookie, 303 back
//
// The sessions live in the application's memory: a resident application
// keeps them between requests, and a restart signs everyone out.
#pragma once

#include "sdk/trvk_router.h"

namespace trvk::examples {

sdk::Router makeSession();

}  // namespace trvk::examples
