// The JSON records: key order, omissions and the route kinds.
#include <gtest/gtest.h>

#include "telemetry/telemetry.h"

namespace {

using telemetry::MarshalPayload;
using telemetry::Payload;

// The State values are, in order, in room, room count, peer count, route, round trip in ms and
// voice. System stays empty, so a test sees system keys only if it fills them in.
Payload Base(std::string event) {
  Payload p;
  p.ClientID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  p.AppVersion = "2.4.1";
  p.Event = std::move(event);
  p.State = {true, 2, 3, "relay", 48, true};
  p.SessionSec = 125;
  return p;
}

// This holds the same identifier and version as Base and ends after a comma, so each expected text
// continues with "event". A change in one place needs the same change in the other.
constexpr const char* kHead = R"({"client_id":"0f8fad5b-d9cb-469f-a165-70867728950e","app_version":"2.4.1",)";

// The whole text is compared, so the order of keys is checked as well as their values. Empty
// strings and zeros drop a system key, but state keys stay even when they are 0 or false.
TEST(TelemetryPayload, KeyOrderAndOmissions) {
  struct Case {
    const char* name;
    Payload payload;
    std::string want;
  };
  Payload full = Base("launch");
  // The values are positional and follow the key order of the expected text: 12 is cpu_cores and
  // 32703 is ram_mb.
  full.System = {"Windows 11 Pro",
                 "23H2",
                 "22631.3007",
                 "amd64",
                 "AMD Ryzen 5 5600X 6-Core Processor",
                 12,
                 32703,
                 "NVIDIA GeForce RTX 3060",
                 "2560x1440",
                 "ru-RU",
                 "MSK (UTC+3)"};
  Payload partial = Base("launch");
  partial.System.OSName = "Windows";
  partial.System.Arch = "amd64";
  partial.System.CPUCores = 4;
  // The last piece of the first case is written with the delimiter j because its text contains a
  // closing parenthesis followed by a quote, which would end a plain raw string early.
  const Case cases[] = {
      {"launch with every system key", full,
       std::string(kHead) +
           R"("event":"launch","in_room":true,"room_count":2,"peers_count":3,"route_type":"relay","rtt_ms":48,)"
           R"("voice_active":true,"session_sec":125,"os_name":"Windows 11 Pro","os_version":"23H2",)"
           R"("os_build":"22631.3007","arch":"amd64","cpu_model":"AMD Ryzen 5 5600X 6-Core Processor",)"
           R"("cpu_cores":12,"ram_mb":32703,"gpu_name":"NVIDIA GeForce RTX 3060","screen_res":"2560x1440",)"
           R"j("locale":"ru-RU","timezone":"MSK (UTC+3)"})j"},
      {"empty and zero system keys are left out", partial,
       std::string(kHead) +
           R"("event":"launch","in_room":true,"room_count":2,"peers_count":3,"route_type":"relay","rtt_ms":48,)"
           R"("voice_active":true,"session_sec":125,"os_name":"Windows","arch":"amd64","cpu_cores":4})"},
      {"a heartbeat carries no system key", Base("heartbeat"),
       std::string(kHead) +
           R"("event":"heartbeat","in_room":true,"room_count":2,"peers_count":3,"route_type":"relay",)"
           R"("rtt_ms":48,"voice_active":true,"session_sec":125})"},
      {"zero state values are still sent", Payload{"id", "2.4.1", "exit", {}, 0, {}},
       R"({"client_id":"id","app_version":"2.4.1","event":"exit","in_room":false,"room_count":0,)"
       R"("peers_count":0,"route_type":"none","rtt_ms":0,"voice_active":false,"session_sec":0})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MarshalPayload(c.payload), c.want) << c.name;
  }
}

// Just the exact lower-case words p2p, relay and none pass through. "P2P" differs only in case and
// still becomes none.
TEST(TelemetryPayload, UnknownRoutesAreSentAsNone) {
  const std::pair<const char*, const char*> cases[] = {
      {"p2p", "p2p"}, {"relay", "relay"}, {"none", "none"}, {"direct", "none"}, {"", "none"}, {"P2P", "none"},
  };
  for (const auto& [given, sent] : cases) {
    Payload p = Base("heartbeat");
    p.State.RouteType = given;
    // The closing quote is part of the search, so a longer value that merely begins with the
    // expected word does not pass.
    EXPECT_NE(MarshalPayload(p).find(std::string(R"("route_type":")") + sent + "\""), std::string::npos)
        << given;
  }
}

// Each of the two invalid bytes becomes its own U+FFFD, which is EF BF BD in UTF-8, and the text
// around them is kept.
TEST(TelemetryPayload, InvalidUtf8IsReplacedNotFatal) {
  Payload p = Base("launch");
  // The space after \xfe also ends the hex escape; the C of Core directly behind it would be read
  // as another hex digit.
  p.System.CPUModel = "Intel\xff\xfe Core";
  const std::string json = MarshalPayload(p);
  EXPECT_NE(json.find("\"cpu_model\":\"Intel\xEF\xBF\xBD\xEF\xBF\xBD Core\""), std::string::npos) << json;
}

}  // namespace
