package org.vantor.quillet.collection.profiler;

/**
 * Lets a program run with the profiler in application mode
 * (-Xrunjtracer:server=application) decide itself what is traced: the
 * trace runs from startProfiling0 to stopProfiling0. The natives live in
 * the profiler library, which the JVM loaded as its agent.
 */
public final class Profiler {
    private Profiler() {}

    /** 0 when the profiler is loaded in application mode, else -1. */
    public static native int initialize0();

    /** Kept for compatibility; does nothing. */
    public static native void setMode0(int mode);

    /**
     * Starts (or continues) the trace. currentThreadOnly traces only the
     * calling thread; a boundaryDepth above 0 traces that many levels below
     * each included method. -1 when there is no data channel yet.
     */
    public static native int startProfiling0(boolean currentThreadOnly, int boundaryDepth);

    /** Stops collection; a later startProfiling0 continues the same trace. */
    public static native void stopProfiling0();

    public static native void markHeap0();

    public static native void analyzeHeap0(String name);

    public static native int optimizedHeapDump0();

    public static native int stopOptimizedHeapInfoSnapshot0();

    public static native void disableGC0();

    public static native void enableGC0();

    public static native void runGC0();

    /** Closes the trace and leaves the controller. */
    public static native int release0();

    /** Writes the bytes as one record of the trace: 0 done, 1 not tracing, 2 failed. */
    public static native int emitXMLFragment0(byte[] data, int offset, int length);
}
