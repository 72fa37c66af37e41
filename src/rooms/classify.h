// The Russian text a user sees for the error that ended a room's session.
#pragma once

#include <string>

#include "base/error.h"

namespace rooms {

// The session's final refusals and the address error by identity first,
// then by what the (lower-cased) text says; anything else is shown as its
// own text. No error gives empty text.
std::string ClassifyError(const base::Error& err);

// "Сервер <the build's default server host> недоступен. ..."
std::string ServerUnreachableText();

}  // namespace rooms
