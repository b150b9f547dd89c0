#pragma once
// The newest intent (the connection changes' order): every connect, stop,
// route-mode, exit-country and AI-exit change draws the next number and gives
// up once a newer one has been drawn. The controller refuses a command whose
// intent is older than one it has taken.

#include "helper/protocol/request.h"

namespace qv::app::daemon {

helper::Intent next_intent();
// The newest intent drawn so far.
helper::Intent latest_intent();
// True while `intent` is still the newest.
bool intent_current(helper::Intent intent);

}  // namespace qv::app::daemon
