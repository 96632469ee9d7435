package ko.tracework;

import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.util.ArrayList;
import java.util.List;

/**
 * Loads for the sampler's tests. The first argument picks one, the second
 * gives its length in milliseconds (default 1500); each ends by printing
 * "sampling load done".
 * - "blocked": main spins in spin(); "sampling-sleeper" sleeps in sleeper(),
 *   "sampling-holder" sleeps in holdLock() while it holds a monitor, and
 *   "sampling-blocked" waits in waitForLock() to enter that monitor.
 * - "allocate": four "sampling-allocator" threads allocate short-lived
 *   arrays in allocate() (collections all the time) while main spins;
 *   prints "collections N" first.
 * - "churn": four starters start threads one after another, each of which
 *   spins about a millisecond in shortLived() and ends; prints
 *   "threads N" first.
 */
public final class SamplingLoad {
    private static final Object LOCK = new Object();
    private static volatile boolean stop;
    private static volatile long sink;

    private SamplingLoad() {}

    static void spin(long millis) {
        long end = System.nanoTime() + millis * 1_000_000L;
        long s = 0;
        while (System.nanoTime() < end)
            s++;
        sink += s;
    }

    static void sleeper() {
        while (!stop)
            nap();
    }

    static void holdLock(Thread blocked) {
        synchronized (LOCK) {
            blocked.start();
            while (!stop)
                nap();
        }
    }

    static void waitForLock() {
        synchronized (LOCK) {
            sink++;
        }
    }

    static void allocate() {
        Object[] keep = new Object[64];
        long n = 0;
        while (!stop) {
            byte[] b = new byte[256 + (int) (n % 4096)];
            b[0] = (byte) n;
            keep[(int) (n++ & 63)] = b;
        }
        sink += keep.length;
    }

    static void shortLived() {
        spin(1);
    }

    private static void nap() {
        try {
            Thread.sleep(5);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    private static Thread thread(String name, Runnable r) {
        Thread t = new Thread(r, name);
        t.setDaemon(true);
        return t;
    }

    private static long collections() {
        long n = 0;
        for (GarbageCollectorMXBean gc : ManagementFactory.getGarbageCollectorMXBeans())
            n += Math.max(0, gc.getCollectionCount());
        return n;
    }

    public static void main(String[] args) throws InterruptedException {
        String what = args.length > 0 ? args[0] : "blocked";
        long millis = args.length > 1 ? Long.parseLong(args[1]) : 1500;
        List<Thread> threads = new ArrayList<>();
        long[] started = new long[1];
        switch (what) {
        case "blocked": {
            Thread blocked = thread("sampling-blocked", SamplingLoad::waitForLock);
            threads.add(thread("sampling-sleeper", SamplingLoad::sleeper));
            threads.add(thread("sampling-holder", () -> holdLock(blocked)));
            threads.add(blocked);
            threads.get(0).start();
            threads.get(1).start();
            break;
        }
        case "allocate":
            for (int i = 0; i < 4; ++i)
                threads.add(thread("sampling-allocator", SamplingLoad::allocate));
            threads.forEach(Thread::start);
            break;
        case "churn":
            for (int i = 0; i < 4; ++i)
                threads.add(thread("sampling-starter", () -> {
                    while (!stop) {
                        Thread t = new Thread(SamplingLoad::shortLived, "sampling-short");
                        t.start();
                        synchronized (started) {
                            started[0]++;
                        }
                        try {
                            t.join();
                        } catch (InterruptedException e) {
                            return;
                        }
                    }
                }));
            threads.forEach(Thread::start);
            break;
        default:
            throw new IllegalArgumentException(what);
        }
        long before = collections();
        spin(millis);
        stop = true;
        for (Thread t : threads)
            t.join();
        if (what.equals("allocate"))
            System.out.println("collections " + (collections() - before));
        if (what.equals("churn"))
            System.out.println("threads " + started[0]);
        System.out.println("sampling load done");
    }
}
