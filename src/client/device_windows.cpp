// Windows: the TAP-Windows6 adapter is not part of this build yet, so a run
// without a device factory stops at once with an error that says so rather
// than running a tunnel that carries nothing.
#include "client/constants.h"
#include "client/internal/device.h"

namespace client {

base::Result<std::unique_ptr<tap::Device>> openDefaultDevice(const tap::Config&) {
  return ErrNoDefaultDevice;
}

}  // namespace client
