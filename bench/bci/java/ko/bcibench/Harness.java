package ko.bcibench;

/**
 * Runs a workload's iteration for 1.5 s of warm-up, then for 2 s measured;
 * measureThreads does so on several threads at once and reports the time
 * per iteration of one thread.
 */
final class Harness {
    static volatile long sink;

    interface Iteration {
        long run(int i);
    }

    interface IterationFactory {
        Iteration make();
    }

    static void measureThreads(int threads, IterationFactory factory) throws InterruptedException {
        final long[] counts = new long[threads];
        final long[] warm = new long[threads];
        final long[] spans = new long[threads];
        final long warmEnd = System.nanoTime() + 1_500_000_000L;
        final long end = warmEnd + 2_000_000_000L;
        Thread[] workers = new Thread[threads];
        for (int t = 0; t < threads; t++) {
            final int me = t;
            workers[t] = new Thread(() -> {
                Iteration it = factory.make();
                long s = 0;
                int i = 0;
                long w = 0;
                while (System.nanoTime() < warmEnd) {
                    for (int k = 0; k < 64; k++) s += it.run(i++);
                    w += 64;
                }
                warm[me] = w;
                long t0 = System.nanoTime(), n = 0, now;
                do {
                    for (int k = 0; k < 64; k++) s += it.run(i++);
                    n += 64;
                } while ((now = System.nanoTime()) < end);
                counts[me] = n;
                spans[me] = now - t0;
                sink += s;
            }, "bench-" + t);
            workers[t].start();
        }
        long n = 0, span = 0, total = 0;
        for (int t = 0; t < threads; t++) {
            workers[t].join();
            n += counts[t];
            span += spans[t];
            total += counts[t] + warm[t];
        }
        System.out.println("ns_per_iter=" + (double) span / n + " iterations=" + total);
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
