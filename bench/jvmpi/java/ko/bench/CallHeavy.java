package ko.bench;

/** Call-heavy workload: per iteration 3 calls of our own, 2 small allocations. */
public final class CallHeavy {
    static final class Point {
        final int x;

        Point(int x) {
            this.x = x;
        }
    }

    static int leaf(int i) {
        return new Point(i).x & 7;
    }

    static int mid(int i) {
        return leaf(i) + leaf(i + 1);
    }

    static long run(int n) {
        long s = 0;
        for (int i = 0; i < n; i++) s += mid(i);
        return s;
    }

    public static void main(String[] args) {
        int n = Integer.parseInt(args[0]);
        long sink = run(n / 10); // warm-up
        long t0 = System.nanoTime();
        sink += run(n);
        long elapsed = System.nanoTime() - t0;
        System.out.println("elapsed_ns=" + elapsed + " sink=" + (sink & 1));
    }
}
