// tq-vivuro: joins one room and carries its virtual LAN until told to stop.
// Everything but turning the command line into a configuration, the stop
// request into a cancellation and the outcome into an exit status is the
// mesh engine's.
#include <cstdio>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/log.h"
#include "client/client.h"
#include "config/config.h"
#include "config/resolve.h"
#include "config_log.h"
#include "device_choice.h"
#include "platform.h"

namespace {

constexpr std::string_view kFatalFormat = "tq-tunnel: %v\n";
constexpr std::string_view kLogConfig = "config";
constexpr std::string_view kLogStopped = "stopped";

void LogConfig(const config::Config& cfg) {
  base::log::Log(base::log::Level::kInfo, kLogConfig, vivuro::ConfigAttrs(cfg));
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = vivuro::ProcessArgs(argc, argv);
  auto cfg = config::Resolve(
      args, [](std::string_view name) { return vivuro::LookupEnv(name); }, base::OutputTo(stderr));
  if (!cfg) {
    // The usage text (and a flag error's message) has been written already.
    if (base::Is(cfg.error(), base::ErrHelp)) return 0;
    std::fputs(base::Format(kFatalFormat, cfg.error()).c_str(), stderr);
    return 1;
  }
  LogConfig(*cfg);

  base::ScopedCancel root;
  vivuro::SignalCanceller signals(root.token());
  client::RunOptions opts;
  opts.DeviceFactory = vivuro::DeviceFactory();
  if (base::Error err = client::RunWithOptions(root.token(), *cfg, opts)) {
    base::log::Error(kLogStopped, {{"err", err}});
    return 1;
  }
  signals.Release();
  return 0;
}
