// tq-rendezvous: the bootstrap and relay servers in one process. Everything
// but reading the command line and waiting for a stop request is in the
// rendezvous library.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/flags.h"
#include "base/log.h"
#include "rendezvous/service.h"
#include "rendezvous/settings.h"
#include "signals.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const char* env_config = std::getenv(std::string(rendezvous::kEnvSettings).c_str());
  base::Result<rendezvous::Settings> settings =
      rendezvous::ParseCommandLine(args, base::OutputTo(stderr), env_config ? env_config : "");
  if (!settings) {
    // The message (and for flag errors the usage) has been written.
    return base::Is(settings.error(), base::ErrHelp) ? 0 : 2;
  }

  base::ScopedCancel root;
  app::SignalCanceller signals(root.token());
  rendezvous::Service service(std::move(*settings));
  if (base::Error err = service.Run(root.token())) {
    base::log::Error(err.Text());
    return 1;
  }
  return 0;
}
