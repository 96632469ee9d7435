package ko.work;

import java.util.ArrayList;
import java.util.List;

/** Workloads for the VM-layer tests; each argument names one scenario. */
public final class Workload {
    static Node list;
    static Derived derived;
    static int[] ints;
    static Object[] objects;
    static final Object LOCK = new Lock();
    static volatile boolean spinning = true;

    static final class Lock {}

    public static void main(String[] args) throws Exception {
        for (String a : args) {
            switch (a) {
                case "threads": threads(); break;
                case "calls": calls(); break;
                case "alloc": alloc(); break;
                case "list": list(); break;
                case "monitors": monitors(); break;
                case "waits": waits(); break;
                case "gc": gc(); break;
                case "trace": Traces.a(); break;
                case "request": KoProbe.point("request", new Marker()); break;
                case "status": status(); break;
                case "misc": KoProbe.point("misc", null); break;
                case "unload": unload(); break;
                case "quit": quit(); break;
                case "exit": KoProbe.point("exit", null); break;
                default: throw new IllegalArgumentException(a);
            }
        }
        System.out.println("workload done");
    }

    static void threads() throws InterruptedException {
        ThreadGroup group = new ThreadGroup("ko-group");
        List<Thread> ts = new ArrayList<>();
        for (int i = 1; i <= 3; i++) {
            Thread t = new Thread(group, () -> Calls.helper(1), "ko-t" + i);
            t.start();
            ts.add(t);
        }
        for (Thread t : ts) t.join();
    }

    static void calls() {
        Calls c = new Calls();
        for (int i = 0; i < 10; i++) c.outer(i);
        if (c.total() < 0) System.out.println("impossible");
    }

    static void alloc() throws InterruptedException {
        Thread t = new Thread(() -> {
            Object keep = null;
            for (int i = 0; i < 1000; i++) keep = new Garbage(i);
            for (int i = 0; i < 100; i++) keep = new int[10];
            for (int i = 0; i < 50; i++) keep = new Garbage[5];
            if (keep == null) System.out.println("impossible");
        }, "ko-alloc");
        t.start();
        t.join();
        gc();
        Thread.sleep(200);
        gc();
    }

    static void list() {
        Node head = null;
        for (int i = 0; i < 1000; i++) head = new Node(head, i);
        list = head;
        Derived d = new Derived();
        d.baseRef = new MarkC();
        d.derivedRef = new MarkA();
        d.derivedRef2 = new MarkB();
        derived = d;
        ints = new int[] {1, 2, 3};
        objects = new Object[] {new MarkA(), null, new MarkB()};
        if (Konst.KO == null) System.out.println("impossible");
        KoProbe.point("heap0", null);
        KoProbe.point("heap1", null);
    }

    static void monitors() throws InterruptedException {
        Object started = new Object();
        final boolean[] holding = {false};
        // Read without a lock: a second monitor here could be contended too.
        final java.util.concurrent.atomic.AtomicReference<Thread> contenderOf =
            new java.util.concurrent.atomic.AtomicReference<>();
        Thread holder = new Thread(() -> {
            synchronized (LOCK) {
                synchronized (started) {
                    holding[0] = true;
                    started.notifyAll();
                }
                // Keep the lock until the contender is blocked on it, so the
                // contention happens however slowly the machine runs, and
                // until the agent's handler of its enter event has seen
                // this thread own the lock (the contender may show BLOCKED
                // while its handler still runs).
                for (;;) {
                    Thread c = contenderOf.get();
                    if (c != null && c.getState() == Thread.State.BLOCKED) break;
                    sleep(10);
                }
                KoProbe.point("contended", null);
            }
        }, "ko-holder");
        holder.start();
        synchronized (started) {
            while (!holding[0]) started.wait();
        }
        Thread contender = new Thread(() -> {
            synchronized (LOCK) {
                Calls.helper(2);
            }
        }, "ko-contender");
        contenderOf.set(contender);
        contender.start();
        contender.join();
        holder.join();
    }

    static void waits() throws InterruptedException {
        Thread waiter = new Thread(() -> {
            Object w = new Marker();
            synchronized (w) {
                try {
                    w.wait(100);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            }
        }, "ko-waiter");
        waiter.start();
        waiter.join();
    }

    static void gc() {
        System.gc();
        System.gc();
    }

    static void status() throws InterruptedException {
        spinning = true;
        Thread spin = new Thread(() -> {
            long n = 0;
            while (spinning) n++;
            if (n < 0) System.out.println("impossible");
        }, "ko-spin");
        spin.start();
        sleep(50);
        KoProbe.point("status", spin);
        spinning = false;
        spin.join();
    }

    /** Loads Unloadable through a loader of its own, drops both and collects. */
    static void unload() throws Exception {
        loadAndDrop();
        for (int i = 0; i < 3; i++) {
            gc();
            Thread.sleep(100);
        }
    }

    static void loadAndDrop() throws Exception {
        java.net.URL here = Workload.class.getProtectionDomain().getCodeSource().getLocation();
        try (java.net.URLClassLoader loader =
                 new java.net.URLClassLoader(new java.net.URL[] {here}, ClassLoader.getPlatformClassLoader())) {
            Class<?> c = loader.loadClass("ko.work.Unloadable");
            if (c.getClassLoader() != loader) throw new IllegalStateException("wrong loader");
            Object o = c.getConstructor().newInstance();
            if (o == null) System.out.println("impossible");
        }
    }

    /** Sends this process SIGQUIT, the VM's data-dump request. */
    static void quit() throws Exception {
        long pid = ProcessHandle.current().pid();
        Process p = new ProcessBuilder("kill", "-QUIT", Long.toString(pid)).inheritIO().start();
        p.waitFor();
        Thread.sleep(300);
    }

    static void sleep(long ms) {
        try {
            Thread.sleep(ms);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}
