// SampleApp: a small order-processing workload to launch under the profiler.

import java.util.ArrayList;
import java.util.List;

/**
 * Simulates a small shop: a producer thread makes orders, processor threads
 * price them and book them into a shared ledger, and a report thread
 * summarises the ledger now and then. It gives a profiler threads, monitor
 * contention, waits, allocations and garbage collections, and method calls
 * of some depth to look at, and prints its progress once a second.
 *
 * Usage: SampleApp [seconds]   (how long to run; default 30)
 */
public final class SampleApp {
    static final int DEFAULT_SECONDS = 30;
    static final int PROCESSORS = 3;
    static final int QUEUE_CAPACITY = 64;

    private SampleApp() {}

    public static void main(String[] args) throws InterruptedException {
        int seconds = parseSeconds(args);
        if (seconds < 0) {
            System.err.println("usage: SampleApp [seconds]  (a whole number of seconds to run, default "
                    + DEFAULT_SECONDS + ")");
            System.exit(2);
        }
        System.out.println("SampleApp: running for " + seconds + " s with " + PROCESSORS
                + " order processors");

        OrderQueue queue = new OrderQueue(QUEUE_CAPACITY);
        Ledger ledger = new Ledger();
        Producer producer = new Producer(queue, 20251221L);
        ReportBuilder reports = new ReportBuilder(ledger);

        List<Thread> threads = new ArrayList<>();
        threads.add(new Thread(producer, "producer"));
        for (int i = 1; i <= PROCESSORS; i++) {
            threads.add(new Thread(new Processor(queue, ledger), "processor-" + i));
        }
        threads.add(new Thread(reports, "reports"));
        for (Thread thread : threads) {
            thread.start();
        }

        long start = System.nanoTime();
        for (int elapsed = 1; elapsed <= seconds; elapsed++) {
            sleepUntil(start + elapsed * 1_000_000_000L);
            Ledger.Totals totals = ledger.totals();
            System.out.println("SampleApp: " + elapsed + " s: " + totals.orders + " orders, "
                    + totals.items + " items, revenue " + Money.format(totals.revenueCents)
                    + ", " + reports.built() + " reports, " + queue.size() + " queued");
        }

        // Stop making orders, let the processors drain the queue, then stop
        // the reports.
        producer.stop();
        queue.close();
        for (Thread thread : threads) {
            if (thread.getName().startsWith("processor") || thread.getName().equals("producer")) {
                thread.join();
            }
        }
        reports.stop();
        for (Thread thread : threads) {
            thread.join();
        }

        Ledger.Totals totals = ledger.totals();
        double ran = (System.nanoTime() - start) / 1e9;
        System.out.println("SampleApp: done: " + totals.orders + " orders, revenue "
                + Money.format(totals.revenueCents) + ", best customer " + ledger.bestCustomer()
                + ", in " + String.format("%.1f", ran) + " s");
    }

    /** The run time in seconds from the arguments; -1 when it is not a whole number >= 0. */
    static int parseSeconds(String[] args) {
        if (args.length == 0) {
            return DEFAULT_SECONDS;
        }
        if (args.length > 1) {
            return -1;
        }
        try {
            int seconds = Integer.parseInt(args[0].trim());
            return seconds >= 0 ? seconds : -1;
        } catch (NumberFormatException e) {
            return -1;
        }
    }

    private static void sleepUntil(long deadline) throws InterruptedException {
        for (long left = deadline - System.nanoTime(); left > 0; left = deadline - System.nanoTime()) {
            Thread.sleep(left / 1_000_000L, (int) (left % 1_000_000L));
        }
    }
}
