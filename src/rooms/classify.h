// What stopped a room's session, classified once: the class the window
// gives its sentence, the line the room's chat shows (the same sentence),
// and the error's own text for the log.
#pragma once

#include <string>

#include "base/error.h"
#include "rooms/problem_texts.h"
#include "rooms/state.h"

namespace rooms {

struct Problem {
  ErrorClass Class = ErrorClass::kNone;
  // The room's chat line: the class's sentence (ProblemSentence, or the
  // server-unreachable one), never the error's own text. Empty for no
  // error.
  std::string Line;
  // The error's own text, for the log only.
  std::string Text;
};

// The error's identity first (the address error, the service's final
// refusals, a refusal for want of rights, a missing adapter), then what its
// lower-cased text says; Unknown for the rest. No error: class None.
Problem Classify(const base::Error& err);

// A problem of class `cls` with its sentence, for `text` (the log's).
Problem MakeProblem(ErrorClass cls, std::string text);

// Classify's chat line.
std::string ClassifyError(const base::Error& err);

// "Сервер <the build's default server host> недоступен. ..."
std::string ServerUnreachableText();

}  // namespace rooms
