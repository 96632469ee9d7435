// ReportBuilder: summarises the ledger as text every few milliseconds.

import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;

/**
 * Builds a ranked text report of the ledger every 50 ms, keeping only the
 * last few, so the reports become garbage at a steady rate.
 */
final class ReportBuilder implements Runnable {
    static final int KEPT = 8;
    static final long INTERVAL_MS = 50;

    private final Ledger ledger;
    private final ArrayDeque<String> recent = new ArrayDeque<>();
    private final Object stopLock = new Object();
    private boolean stopped;
    private volatile long built;

    ReportBuilder(Ledger ledger) {
        this.ledger = ledger;
    }

    long built() {
        return built;
    }

    void stop() {
        synchronized (stopLock) {
            stopped = true;
            stopLock.notifyAll();
        }
    }

    @Override
    public void run() {
        try {
            for (;;) {
                synchronized (stopLock) {
                    if (!stopped) {
                        stopLock.wait(INTERVAL_MS);
                    }
                    if (stopped) {
                        return;
                    }
                }
                recent.addLast(build(ledger.snapshot()));
                if (recent.size() > KEPT) {
                    recent.removeFirst();
                }
                built++;
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    static String build(Map<String, Ledger.Account> accounts) {
        List<Map.Entry<String, Ledger.Account>> ranked = new ArrayList<>(accounts.entrySet());
        ranked.sort((a, b) -> Long.compare(b.getValue().revenueCents, a.getValue().revenueCents));
        StringBuilder text = new StringBuilder();
        int rank = 1;
        for (Map.Entry<String, Ledger.Account> entry : ranked) {
            text.append(rank++).append(". ").append(entry.getKey()).append(": ")
                    .append(entry.getValue().orders).append(" orders, ")
                    .append(Money.format(entry.getValue().revenueCents)).append('\n');
        }
        return text.toString();
    }
}
