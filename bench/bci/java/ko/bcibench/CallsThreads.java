package ko.bcibench;

/**
 * Call-heavy on four threads at once: each runs the Calls iteration (five
 * calls of our own, 10 method events) on an object of its own, so that the
 * threads share methods, classes and the trace but no data.
 */
public final class CallsThreads {
    static final int THREADS = 4;

    public static void main(String[] args) throws InterruptedException {
        Harness.measureThreads(THREADS, () -> {
            Calls c = new Calls();
            return i -> Calls.mid(c, i);
        });
    }
}
