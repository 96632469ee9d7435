// instrumentation.h: method events by bytecode instrumentation, where the
// trace needs only the included methods' frames.
#pragma once

#include "ko_jvmpi.h"

namespace jtracer {

// Hands the VM layer the method verdicts at start-up when the options let
// method events come from instrumented code.
void installInstrumentation(JVMPI_Interface *jvmpi);

} // namespace jtracer
