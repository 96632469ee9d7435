// OrderQueue: a bounded hand-over of orders between threads.

import java.util.ArrayDeque;

/**
 * A bounded queue on one monitor, with wait and notifyAll: producers wait
 * while it is full, consumers while it is empty. After close() takers get
 * what is left, then null.
 */
final class OrderQueue {
    private final ArrayDeque<Order> orders = new ArrayDeque<>();
    private final int capacity;
    private boolean closed;

    OrderQueue(int capacity) {
        this.capacity = capacity;
    }

    /** Adds an order, waiting for room; false when the queue is closed. */
    synchronized boolean put(Order order) throws InterruptedException {
        while (orders.size() >= capacity && !closed) {
            wait();
        }
        if (closed) {
            return false;
        }
        orders.addLast(order);
        notifyAll();
        return true;
    }

    /** The next order, waiting for one; null once closed and empty. */
    synchronized Order take() throws InterruptedException {
        while (orders.isEmpty() && !closed) {
            wait();
        }
        Order order = orders.pollFirst();
        if (order != null) {
            notifyAll();
        }
        return order;
    }

    synchronized void close() {
        closed = true;
        notifyAll();
    }

    synchronized int size() {
        return orders.size();
    }
}
