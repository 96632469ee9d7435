import java.util.function.IntSupplier;

// The shapes that are hard for a rewriter, each run as a scenario whose hook
// log is printed as "name: log", and whose results are checked here.
public class Shapes {
    static int failures = 0;

    static void check(boolean ok, String what) {
        if (!ok) {
            failures++;
            System.out.println("FAILED " + what);
        }
    }

    static void scenario(String name, Runnable r) {
        kojvmpi.Hook.take();
        r.run();
        System.out.println(name + ": " + kojvmpi.Hook.take());
    }

    // ---- switches at each padding (the iinc prefixes move the switch by 3 bytes)
    static int tab0(int x) { switch (x) { case 1: return 10; case 2: return 20; case 3: return 30; default: return -1; } }
    static int tab1(int x) { x += 1; switch (x) { case 1: return 10; case 2: return 20; case 3: return 30; default: return -1; } }
    static int tab2(int x) { x += 1; x -= 1; switch (x) { case 1: return 10; case 2: return 20; case 3: return 30; default: return -1; } }
    static int tab3(int x) { x += 1; x -= 1; x += 0; switch (x) { case 1: return 10; case 2: return 20; case 3: return 30; default: return -1; } }
    static int look0(int x) { switch (x) { case 1: return 1; case 1000: return 2; case 100000: return 3; default: return 0; } }
    static int look1(int x) { x += 1; switch (x) { case 2: return 1; case 1001: return 2; case 100001: return 3; default: return 0; } }
    static int look2(int x) { x += 1; x -= 1; switch (x) { case 1: return 1; case 1000: return 2; case 100000: return 3; default: return 0; } }
    static int look3(int x) { x += 1; x -= 1; x += 0; switch (x) { case 1: return 1; case 1000: return 2; case 100000: return 3; default: return 0; } }
    int itab(int x) { switch (x) { case 1: return 10; case 2: return 20; default: return -1; } }
    int ilook(int x) { x += 1; switch (x) { case 2: return 1; case 1001: return 2; default: return 0; } }
    static String strSwitch(String s) { switch (s) { case "a": return "A"; case "bb": return "B"; default: return "?"; } }

    static void switches() {
        IntSupplier[] none = {};
        check(none.length == 0, "array");
        int[] in = {0, 1, 2, 3, 4};
        int[] tab = {-1, 10, 20, 30, -1};
        for (int i = 0; i < in.length; i++) {
            check(tab0(in[i]) == tab[i] && tab1(in[i] - 1) == tab[i] && tab2(in[i]) == tab[i] && tab3(in[i]) == tab[i], "tableswitch " + i);
        }
        int[] lin = {1, 1000, 100000, 5};
        int[] lout = {1, 2, 3, 0};
        for (int i = 0; i < lin.length; i++) {
            check(look0(lin[i]) == lout[i] && look1(lin[i]) == lout[i] && look2(lin[i]) == lout[i] && look3(lin[i]) == lout[i], "lookupswitch " + i);
        }
        Shapes s = new Shapes();
        check(s.itab(2) == 20 && s.itab(9) == -1 && s.ilook(1000) == 2 && s.ilook(0) == 0, "instance switches");
        check(strSwitch("bb").equals("B") && strSwitch("x").equals("?"), "string switch");
    }

    // ---- exceptions through instrumented frames
    static void thrower(int depth) {
        if (depth == 0) throw new IllegalStateException("deep");
        thrower(depth - 1);
    }
    static int middle() {
        try {
            thrower(2);
            return 1;
        } finally {
            check(true, "finally");
        }
    }
    static int outer() {
        try {
            return middle();
        } catch (IllegalStateException e) {
            return 7;
        }
    }

    // ---- constructors
    static class Base {
        final int v;
        Base(int v) { this.v = v; }
    }
    static class Derived extends Base {
        Derived() { super(compute()); }
        Derived(String s) { super(fail(s)); }
        Derived(int a, int b) { this(); check(a + b == 3, "this()"); }
        static int compute() { return 42; }
        static int fail(String s) { throw new IllegalArgumentException(s); }
    }
    static class Throws extends Base {
        Throws() {
            super(1);
            throw new UnsupportedOperationException();
        }
    }

    static class Checked {
        Checked(int v) { if (v < 0) throw new IllegalArgumentException("v"); }
    }
    static class SuperThrows extends Checked {
        SuperThrows(int v) { super(v); }
    }
    static class LibraryThrows extends java.util.ArrayList<String> {
        LibraryThrows() { super(-1); }
    }

    // ---- synchronized
    synchronized int sync(int x) {
        if (x < 0) throw new IllegalArgumentException();
        return x * 2;
    }

    // ---- lambdas, records, default methods
    record Point(int x, int y) {
        Point {
            if (x < 0) throw new IllegalArgumentException("x");
        }
        int sum() { return x + y; }
    }
    interface Greeter {
        String name();
        default String greet() { return "hi " + name(); }
        static Greeter of(String n) { return () -> n; }
    }

    static int helper() { return 5; }

    // ---- a long method: the loop's backward branch and the early returns
    // need wide offsets once the exit hooks are in
    static int big(int n) {
        int s = 0, i = 0;
        do {
            BIG_BODY
            s += i;
            i++;
        } while (i < n);
        return s;
    }

    static { check(true, "clinit"); }

    public static void main(String[] args) {
        scenario("switches", Shapes::switches);
        scenario("exceptions", () -> check(outer() == 7, "outer"));
        scenario("ctor", () -> check(new Derived().v == 42, "ctor"));
        scenario("ctorFail", () -> {
            try {
                new Derived("no");
                check(false, "ctorFail");
            } catch (IllegalArgumentException e) {
                check(true, "caught");
            }
        });
        scenario("ctorThis", () -> check(new Derived(1, 2).v == 42, "ctorThis"));
        scenario("ctorThrows", () -> {
            try {
                new Throws();
            } catch (UnsupportedOperationException e) {
                check(true, "caught");
            }
        });
        scenario("superThrows", () -> {
            try {
                new SuperThrows(-1);
            } catch (IllegalArgumentException e) {
                check(true, "caught");
            }
            try {
                new LibraryThrows();
            } catch (IllegalArgumentException e) {
                check(true, "caught");
            }
        });
        scenario("sync", () -> {
            Shapes s = new Shapes();
            check(s.sync(4) == 8, "sync");
            try {
                s.sync(-1);
            } catch (IllegalArgumentException e) {
                check(true, "caught");
            }
        });
        scenario("lambda", () -> {
            IntSupplier f = () -> helper();
            check(f.getAsInt() == 5, "lambda");
        });
        scenario("record", () -> {
            Point p = new Point(1, 2);
            check(p.sum() == 3 && p.equals(new Point(1, 2)) && p.toString().equals("Point[x=1, y=2]"), "record");
        });
        scenario("default", () -> check(Greeter.of("bob").greet().equals("hi bob"), "default"));
        scenario("big", () -> check(big(10) == 45 && big(100) == 1035, "big"));
        System.out.println(failures == 0 ? "ALL OK" : "FAILURES " + failures);
        System.exit(failures == 0 ? 0 : 1);
    }
}
