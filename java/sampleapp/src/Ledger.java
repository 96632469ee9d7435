// Ledger: the booked orders per customer, shared by all processors.

import java.util.HashMap;
import java.util.Map;

/** Totals per customer under one monitor that every processor contends for. */
final class Ledger {
    /** Totals over all customers at one moment. */
    static final class Totals {
        final long orders;
        final long items;
        final long revenueCents;

        Totals(long orders, long items, long revenueCents) {
            this.orders = orders;
            this.items = items;
            this.revenueCents = revenueCents;
        }
    }

    /** One customer's account. */
    static final class Account {
        long orders;
        long revenueCents;
    }

    private final Map<String, Account> accounts = new HashMap<>();
    private long orders;
    private long items;
    private long revenueCents;

    synchronized void book(String customer, int itemCount, long cents) {
        Account account = accounts.computeIfAbsent(customer, name -> new Account());
        account.orders++;
        account.revenueCents += cents;
        orders++;
        items += itemCount;
        revenueCents += cents;
    }

    synchronized Totals totals() {
        return new Totals(orders, items, revenueCents);
    }

    /** A copy of the accounts, so reports are built outside the monitor. */
    synchronized Map<String, Account> snapshot() {
        Map<String, Account> copy = new HashMap<>();
        for (Map.Entry<String, Account> entry : accounts.entrySet()) {
            Account account = new Account();
            account.orders = entry.getValue().orders;
            account.revenueCents = entry.getValue().revenueCents;
            copy.put(entry.getKey(), account);
        }
        return copy;
    }

    /** The customer with the highest revenue, or "nobody". */
    synchronized String bestCustomer() {
        String best = "nobody";
        long most = -1;
        for (Map.Entry<String, Account> entry : accounts.entrySet()) {
            if (entry.getValue().revenueCents > most) {
                most = entry.getValue().revenueCents;
                best = entry.getKey();
            }
        }
        return best;
    }
}
