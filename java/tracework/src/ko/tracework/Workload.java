package ko.tracework;

import java.util.ArrayList;
import java.util.List;

/**
 * A program whose traced behaviour is known exactly:
 * - Recurse.down is entered ROUNDS * DEPTH times on the main thread;
 * - WIDGETS instances of Widget are allocated on the main thread;
 * - two threads named "tracework-alpha" and "tracework-beta" run and end;
 * - System.gc() is called once;
 * - a lambda (a hidden class) and a class of a custom class loader run.
 * The first argument picks how it ends: "normal" (default, exit status 0),
 * "exit" (System.exit(3)), "throw" (an uncaught exception), "wait" (prints
 * "waiting" and sleeps until killed).
 */
public final class Workload {
    public static final int DEPTH = 12;
    public static final int ROUNDS = 5;
    public static final int WIDGETS = 1000;

    private Workload() {}

    public static void main(String[] args) throws Exception {
        String end = args.length > 0 ? args[0] : "normal";
        int sum = 0;
        for (int i = 0; i < ROUNDS; i++)
            sum += Recurse.down(DEPTH);
        List<Widget> widgets = new ArrayList<>();
        for (int i = 0; i < WIDGETS; i++)
            widgets.add(new Widget(i));
        Thread alpha = new Thread(() -> Recurse.spin(1000), "tracework-alpha");
        Thread beta = new Thread(() -> Recurse.spin(2000), "tracework-beta");
        alpha.start();
        beta.start();
        alpha.join();
        beta.join();
        System.gc();
        Runnable lambda = () -> Recurse.fromLambda();
        lambda.run();
        int plugin = PluginLoader.runIsolated();
        System.out.println("recursion " + sum + " widgets " + widgets.size() + " plugin " + plugin);
        switch (end) {
        case "exit":
            System.out.println("exiting");
            System.out.flush();
            System.exit(3);
            break;
        case "throw":
            throw new IllegalStateException("tracework ends by an uncaught exception");
        case "wait":
            System.out.println("waiting");
            System.out.flush();
            Thread.sleep(600_000);
            break;
        default:
            System.out.println("tracework done");
        }
    }
}
