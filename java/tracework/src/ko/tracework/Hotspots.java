package ko.tracework;

/**
 * A program whose time is split in a known ratio, for sampling tests: in
 * every 100 ms slice the main thread spins 90 ms in hot() and 10 ms in
 * cold(), both timed by System.nanoTime, for the number of milliseconds
 * given as the first argument (default 1500). Prints "hotspots done".
 */
public final class Hotspots {
    private static volatile long sink;

    private Hotspots() {}

    static void spinUntil(long deadline) {
        long s = 0;
        while (System.nanoTime() < deadline)
            s++;
        sink += s;
    }

    public static void hot(long nanos) {
        spinUntil(System.nanoTime() + nanos);
    }

    public static void cold(long nanos) {
        spinUntil(System.nanoTime() + nanos);
    }

    public static void run(long millis) {
        long end = System.nanoTime() + millis * 1_000_000L;
        while (System.nanoTime() < end) {
            hot(90_000_000L);
            cold(10_000_000L);
        }
    }

    public static void main(String[] args) {
        run(args.length > 0 ? Long.parseLong(args[0]) : 1500);
        System.out.println("hotspots done");
    }
}
