// The client mode of a service-only build (VELMORA_BUILD_GUI=OFF): there is
// no window to open, so the executable says so instead of starting anything.
#include <cstdio>

#include "app/run_client.h"

namespace velmora::app {

int runClient(const ClientStart&) {
  std::fprintf(stderr,
               "velmora: this build has no client (built without the GUI); run it as velmora --server\n");
  return kNoClientStatus;
}

}  // namespace velmora::app
