// What stopped a room's session, classified once: the class the window
// gives its sentence, the line the room's chat shows (the same sentence),
// and the error's own text for the log.
#pragma once

#include <string>
#include <string_view>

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
// `server` names the server the room used (config::ServerLabel of its
// bootstrap address), which the server-unreachable line names.
Problem Classify(const base::Error& err, std::string_view server);

// A problem of class `cls` with its sentence, for `text` (the log's);
// `server` as for Classify.
Problem MakeProblem(ErrorClass cls, std::string text, std::string_view server);

// Classify's chat line.
std::string ClassifyError(const base::Error& err, std::string_view server);

// kFormatServerUnreachable with `server`.
std::string ServerUnreachableText(std::string_view server);

}  // namespace rooms
