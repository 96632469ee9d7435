// Processor: prices orders and books them into the ledger.

/** Takes orders from the queue, prices them and books them until the queue is closed and empty. */
final class Processor implements Runnable {
    private final OrderQueue queue;
    private final Ledger ledger;

    Processor(OrderQueue queue, Ledger ledger) {
        this.queue = queue;
        this.ledger = ledger;
    }

    @Override
    public void run() {
        try {
            for (Order order = queue.take(); order != null; order = queue.take()) {
                ledger.book(order.customer, order.itemCount(), price(order));
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    /** The order's total after the volume discount and a rounding rule. */
    static long price(Order order) {
        long total = 0;
        for (Order.LineItem item : order.items) {
            total += discounted(item);
        }
        return roundToFive(total) + handlingCents(order.items.size());
    }

    private static long discounted(Order.LineItem item) {
        long subtotal = item.subtotalCents();
        int percent = item.quantity >= 15 ? 10 : item.quantity >= 10 ? 5 : 0;
        return subtotal - subtotal * percent / 100 + checksumCents(item.product, 0);
    }

    /** A deliberately recursive walk over the product name: 0 to 9 cents of "tax". */
    private static long checksumCents(String product, int index) {
        if (index == product.length()) {
            return 0;
        }
        return (product.charAt(index) + checksumCents(product, index + 1)) % 10;
    }

    private static long roundToFive(long cents) {
        return (cents + 2) / 5 * 5;
    }

    private static long handlingCents(int lines) {
        return lines > 5 ? 0 : 250;
    }
}
