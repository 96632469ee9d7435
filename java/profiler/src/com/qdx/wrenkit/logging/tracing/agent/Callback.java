package com.qdx.wrenkit.logging.tracing.agent;

/**
 * What instrumented code calls to report a thrown or caught exception or an
 * executed line to the profiler. The profiler switches exception reports
 * off through setExceptionTracing when it does not want them.
 */
public final class Callback {
    private static volatile boolean exceptionTracing = true;

    private Callback() {}

    public static native int JVMPIThrow0(Object exception);

    public static native int JVMPICatch0(Object exception);

    public static native int JVMPICoverage0(int line);

    /** Called by the profiler when exception tracing is switched. */
    public static void setExceptionTracing(boolean on) {
        exceptionTracing = on;
    }

    public static boolean exceptionTracing() {
        return exceptionTracing;
    }

    /** Reports a thrown exception when exception tracing is on. */
    public static void thrown(Throwable exception) {
        if (exceptionTracing)
            JVMPIThrow0(exception);
    }

    /** Reports a caught exception when exception tracing is on. */
    public static void caught(Throwable exception) {
        if (exceptionTracing)
            JVMPICatch0(exception);
    }

    /** Reports an executed line. */
    public static void line(int line) {
        JVMPICoverage0(line);
    }
}
