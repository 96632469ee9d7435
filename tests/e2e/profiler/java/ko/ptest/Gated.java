package ko.ptest;

import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;

/**
 * The profiler tests' program under the daemon. It waits until the gate
 * file (first argument) exists, so that a test can attach and start
 * monitoring first, then:
 * - "workload": one contended monitor (thread "ptest-waiter" waits for a lock
 *   the main thread holds), then the known workload ko.tracework.Workload;
 * - "application": Recurse.down(12) five times between
 *   Profiler.startProfiling0 and stopProfiling0 (and a fragment of its own
 *   naming what initialize0 and startProfiling0 returned), then three times
 *   more outside the trace;
 * - "busy": calls for two seconds;
 * - "loop": calls until the second gate file exists;
 * - "natives": four threads call the profiler's natives (line reports and
 *   fragments of their own) in bursts until the second gate file exists;
 * - "hotspots": 1.5 s of ko.tracework.Hotspots (90 % of the time in hot(),
 *   10 % in cold()).
 * A third argument names a second gate file to wait for before the end.
 * At its normal end it writes the file named by the gate file and ".done".
 */
public final class Gated {
    public static final Object LOCK = new Object();

    private Gated() {}

    public static void main(String[] args) throws Exception {
        Path gate = Paths.get(args[0]);
        String what = args.length > 1 ? args[1] : "workload";
        while (!Files.exists(gate))
            Thread.sleep(10);
        switch (what) {
        case "application":
            application();
            break;
        case "busy":
            busy();
            break;
        case "loop":
            loop(Paths.get(args[2]));
            break;
        case "natives":
            natives(Paths.get(args[2]));
            break;
        case "hotspots":
            ko.tracework.Hotspots.run(1500);
            break;
        default:
            contend();
            ko.tracework.Workload.main(new String[] {"normal"});
        }
        if (args.length > 2) {
            System.out.println("ptest waiting");
            while (!Files.exists(Paths.get(args[2])))
                Thread.sleep(10);
        }
        System.out.println("ptest done");
        Files.write(Paths.get(args[0] + ".done"), "done\n".getBytes(java.nio.charset.StandardCharsets.UTF_8));
    }

    static void contend() throws InterruptedException {
        Thread waiter = new Thread(() -> {
            synchronized (LOCK) {
                ko.tracework.Recurse.spin(10);
            }
        }, "ptest-waiter");
        synchronized (LOCK) {
            waiter.start();
            while (waiter.getState() != Thread.State.BLOCKED)
                Thread.sleep(5);
            Thread.sleep(50);
        }
        waiter.join();
    }

    static void application() {
        int rc = org.vantor.quillet.collection.profiler.Profiler.initialize0();
        System.out.println("initialize0 " + rc);
        int started = org.vantor.quillet.collection.profiler.Profiler.startProfiling0(false, 0);
        System.out.println("startProfiling0 " + started);
        int sum = 0;
        for (int i = 0; i < 5; i++)
            sum += ko.tracework.Recurse.down(12);
        // Exception tracing is off by default: the first report switches the
        // Java side off.
        boolean before = com.qdx.wrenkit.logging.tracing.agent.Callback.exceptionTracing();
        com.qdx.wrenkit.logging.tracing.agent.Callback.thrown(new IllegalStateException("reported"));
        boolean after = com.qdx.wrenkit.logging.tracing.agent.Callback.exceptionTracing();
        byte[] note = ("xx<ptestNote initialize=\"" + rc + "\" start=\"" + started + "\" callback=\"" + before
                + "," + after + "\"/>yy")
                .getBytes(java.nio.charset.StandardCharsets.UTF_8);
        org.vantor.quillet.collection.profiler.Profiler.emitXMLFragment0(note, 2, note.length - 4);
        org.vantor.quillet.collection.profiler.Profiler.stopProfiling0();
        for (int i = 0; i < 3; i++)
            sum += ko.tracework.Recurse.down(12);
        System.out.println("sum " + sum);
    }

    static void loop(Path end) throws InterruptedException {
        while (!Files.exists(end)) {
            ko.tracework.Recurse.down(3);
            Thread.sleep(2);
        }
    }

    static void natives(Path end) throws InterruptedException {
        java.util.concurrent.atomic.AtomicLong calls = new java.util.concurrent.atomic.AtomicLong();
        Thread[] threads = new Thread[4];
        for (int t = 0; t < threads.length; t++) {
            final int id = t;
            threads[t] = new Thread(() -> {
                byte[] note = ("<ptestNative thread=\"" + id + "\"/>").getBytes(java.nio.charset.StandardCharsets.UTF_8);
                // Bursts of ten, so that the traces stay small enough to read.
                while (!Files.exists(end)) {
                    for (int i = 0; i < 10; i++) {
                        reportLine(i);
                        org.vantor.quillet.collection.profiler.Profiler.emitXMLFragment0(note, 0, note.length);
                    }
                    calls.addAndGet(20);
                    try {
                        Thread.sleep(2);
                    } catch (InterruptedException e) {
                        return;
                    }
                }
            }, "ptest-natives-" + t);
            threads[t].start();
        }
        for (Thread t : threads)
            t.join();
        System.out.println("native calls " + calls.get());
    }

    // Two frames above the caller, as instrumented code reports a line.
    static void reportLine(int line) {
        com.qdx.wrenkit.logging.tracing.agent.Callback.line(line);
    }

    static void busy() {
        long end = System.nanoTime() + 2_000_000_000L;
        long rounds = 0;
        while (System.nanoTime() < end) {
            ko.tracework.Recurse.down(12);
            ++rounds;
        }
        System.out.println("busy ended after " + rounds);
    }
}
