package ko.bench;

/**
 * Call-heavy workload for the profiler benchmark: per iteration three calls
 * of our own (mid, leaf, leaf) and two small allocations. Warms up for at
 * least the given milliseconds, then times the given number of iterations.
 * Prints elapsed_ns, the iterations and the method calls of the measured
 * phase.
 */
public final class TracedCalls {
    static final class Point {
        final int x;

        Point(int x) {
            this.x = x;
        }
    }

    private TracedCalls() {}

    static int leaf(int i) {
        return new Point(i).x & 7;
    }

    static int mid(int i) {
        return leaf(i) + leaf(i + 1);
    }

    static long run(int n) {
        long s = 0;
        for (int i = 0; i < n; i++)
            s += mid(i);
        return s;
    }

    public static void main(String[] args) {
        int n = Integer.parseInt(args[0]);
        long warmupMs = args.length > 1 ? Long.parseLong(args[1]) : 1000;
        long sink = 0;
        long warmEnd = System.nanoTime() + warmupMs * 1_000_000L;
        while (System.nanoTime() < warmEnd)
            sink += run(Math.max(1, n / 20));
        long t0 = System.nanoTime();
        sink += run(n);
        long elapsed = System.nanoTime() - t0;
        System.out.println("elapsed_ns=" + elapsed + " iterations=" + n + " calls=" + (3L * n) + " sink=" + (sink & 1));
    }
}
