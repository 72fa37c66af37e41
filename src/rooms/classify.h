// The Russian text a user sees for the error that ended a room's session.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace rooms {

// The session's final refusals and the address error by identity first,
// then by what the (lower-cased) text says; anything else is shown as its
// own text. No error gives empty text. `server` names the server the room
// used (config::ServerLabel of its bootstrap address).
std::string ClassifyError(const base::Error& err, std::string_view server);

// "Сервер <server> недоступен. Проверьте подключение к интернету."
std::string ServerUnreachableText(std::string_view server);

}  // namespace rooms
