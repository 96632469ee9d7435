// instrumentation.h: method events by bytecode instrumentation, where the
// trace needs only the included methods' frames.
#pragma once

#include "ko_jvmpi.h"

namespace jtracer {

// Hands the VM layer the method verdicts at start-up when the options let
// method events come from instrumented code.
void installInstrumentation(JVMPI_Interface *jvmpi);

// True when the layer took the verdicts: instrumented code, not the VM's
// method events, reports method entries and exits.
bool instrumentationServesMethodEvents();

// After the filters changed: has the layer rewrite the loaded classes whose
// verdict changed, so that the change holds from each method's next call.
void reinstrumentForFilters(JVMPI_Interface *jvmpi);

// At the start of collection: a trace mode without method events has the
// layer take the hooks out of the loaded classes (and a method mode puts
// them back), for classes loaded later too.
void instrumentationFollowMode(JVMPI_Interface *jvmpi);

} // namespace jtracer
