package ko.bcibench;

/** Runs a workload's iteration for 1.5 s of warm-up, then for 2 s measured. */
final class Harness {
    static volatile long sink;

    interface Iteration {
        long run(int i);
    }

    static void measure(Iteration it) {
        long warmEnd = System.nanoTime() + 1_500_000_000L;
        long total = 0;
        int i = 0;
        while (System.nanoTime() < warmEnd) {
            for (int k = 0; k < 64; k++) sink += it.run(i++);
            total += 64;
        }
        long t0 = System.nanoTime(), end = t0 + 2_000_000_000L, n = 0, now;
        do {
            for (int k = 0; k < 64; k++) sink += it.run(i++);
            n += 64;
        } while ((now = System.nanoTime()) < end);
        total += n;
        System.out.println("ns_per_iter=" + (double) (now - t0) / n + " iterations=" + total);
    }
}
