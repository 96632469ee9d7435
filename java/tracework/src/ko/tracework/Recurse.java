package ko.tracework;

/** Methods of the workload whose calls are counted by the tests. */
public final class Recurse {
    private static volatile int sink;

    private Recurse() {}

    /** Entered depth times per call: down(n) calls down(n - 1) until 1. */
    public static int down(int n) {
        return n <= 1 ? 1 : 1 + down(n - 1);
    }

    /** Busy work of a named thread. */
    public static void spin(int n) {
        int s = 0;
        for (int i = 0; i < n; i++)
            s += i % 7;
        sink = s;
    }

    /** Called once, from the lambda. */
    public static void fromLambda() {
        sink++;
    }
}
