// Prints what a test captured from the log, each record with the time it
// was written (the last three digits of its second, then milliseconds),
// for a test that failed.
#pragma once

#include <chrono>
#include <cstdio>

#include "base/log.h"

namespace support {

inline void PrintRecords(const base::log::CaptureSink& logs) {
  for (const base::log::Record& r : logs.Records()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.time.time_since_epoch()).count();
    std::fprintf(stderr, "%03lld.%03lld %s%s\n", static_cast<long long>(ms / 1000 % 1000),
                 static_cast<long long>(ms % 1000), r.message.c_str(),
                 base::log::FormatAttrs(r.attrs).c_str());
  }
}

}  // namespace support
