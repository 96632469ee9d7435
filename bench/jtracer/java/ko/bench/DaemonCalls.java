package ko.bench;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.CyclicBarrier;

/**
 * Call-heavy workload on several threads for the profiler's benchmark under
 * the daemon: each worker makes three calls of our own per iteration (mid,
 * leaf, leaf), warms up for at least the given milliseconds, waits for the
 * others, then times the given number of iterations. The result goes to a
 * file (the daemon does not relay the console here):
 * elapsed_ns (the measured phase, all workers) iterations threads work_ns
 * (from the first worker's start to the last one's end).
 * Arguments: threads iterations warmupMs resultFile.
 */
public final class DaemonCalls {
    static final class Point {
        final int x;

        Point(int x) {
            this.x = x;
        }
    }

    private static volatile long sink;

    private DaemonCalls() {}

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

    static void work(int n, long warmEnd, CyclicBarrier start, CountDownLatch done) {
        long s = 0;
        while (System.nanoTime() < warmEnd)
            s += run(Math.max(1, n / 50));
        try {
            start.await();
        } catch (Exception e) {
            throw new IllegalStateException(e);
        }
        s += run(n);
        sink += s;
        done.countDown();
    }

    public static void main(String[] args) throws Exception {
        int threads = Integer.parseInt(args[0]);
        int n = Integer.parseInt(args[1]);
        long warmupMs = Long.parseLong(args[2]);
        String result = args[3];
        CyclicBarrier start = new CyclicBarrier(threads + 1);
        CountDownLatch done = new CountDownLatch(threads);
        long workStart = System.nanoTime();
        long warmEnd = workStart + warmupMs * 1_000_000L;
        Thread[] workers = new Thread[threads];
        for (int t = 0; t < threads; t++) {
            workers[t] = new Thread(() -> work(n, warmEnd, start, done), "bench-worker-" + t);
            workers[t].start();
        }
        start.await();
        long t0 = System.nanoTime();
        done.await();
        long elapsed = System.nanoTime() - t0;
        for (Thread w : workers)
            w.join();
        long workNs = System.nanoTime() - workStart;
        String line = "elapsed_ns=" + elapsed + " iterations=" + n + " threads=" + threads + " work_ns=" + workNs
                + " sink=" + (sink & 1) + "\n";
        try {
            Files.write(Paths.get(result), line.getBytes(StandardCharsets.UTF_8));
        } catch (IOException e) {
            System.err.println("cannot write " + result + ": " + e);
            System.exit(2);
        }
    }
}
