// The Windows build under wine, when both are present.
#include "tests/harness.h"

namespace harness {

std::shared_ptr<Program> WineProgram() {
  return nullptr;
}

}  // namespace harness
