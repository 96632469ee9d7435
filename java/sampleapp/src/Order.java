// Order: one customer order and its line items.

import java.util.ArrayList;
import java.util.List;

/** An order of a customer: line items, priced when processed. */
final class Order {
    /** One product on an order. */
    static final class LineItem {
        final String product;
        final int quantity;
        final long unitCents;

        LineItem(String product, int quantity, long unitCents) {
            this.product = product;
            this.quantity = quantity;
            this.unitCents = unitCents;
        }

        long subtotalCents() {
            return unitCents * quantity;
        }
    }

    final long id;
    final String customer;
    final List<LineItem> items = new ArrayList<>();

    Order(long id, String customer) {
        this.id = id;
        this.customer = customer;
    }

    void add(LineItem item) {
        items.add(item);
    }

    int itemCount() {
        int count = 0;
        for (LineItem item : items) {
            count += item.quantity;
        }
        return count;
    }
}
