// Producer: makes random orders and hands them to the processors.

import java.util.Random;

/** Makes orders of random customers and products until stopped. */
final class Producer implements Runnable {
    static final String[] CUSTOMERS = {
        "Abbott", "Baines", "Castillo", "Dunmore", "Eriksen", "Fairley", "Gallo", "Hendry",
        "Iwasaki", "Jablonski", "Kovacs", "Lindqvist", "Moreau", "Nakamura", "Okafor", "Petrov"
    };
    static final String[] PRODUCTS = {
        "bolt", "bracket", "cable", "clamp", "gasket", "hinge", "lamp", "lever",
        "nut", "pulley", "relay", "spring", "switch", "valve", "washer", "wheel"
    };

    private final OrderQueue queue;
    private final Random random;
    private volatile boolean stopped;
    private long nextId = 1;

    Producer(OrderQueue queue, long seed) {
        this.queue = queue;
        this.random = new Random(seed);
    }

    void stop() {
        stopped = true;
    }

    @Override
    public void run() {
        try {
            while (!stopped) {
                if (!queue.put(makeOrder())) {
                    return;
                }
                if (nextId % 256 == 0) {
                    Thread.sleep(1);  // a customer-paced trickle, not a flood
                }
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    private Order makeOrder() {
        Order order = new Order(nextId++, CUSTOMERS[random.nextInt(CUSTOMERS.length)]);
        int lines = 1 + random.nextInt(8);
        for (int i = 0; i < lines; i++) {
            String product = PRODUCTS[random.nextInt(PRODUCTS.length)];
            // Product names with a variant, so each order allocates strings of its own.
            order.add(new Order.LineItem(product + "-" + (1 + random.nextInt(12)),
                    1 + random.nextInt(20), 50 + random.nextInt(5000)));
        }
        return order;
    }
}
