package ko.bcibench;

import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * A realistic mix per iteration: parse a batch of order lines, build an
 * object graph of customers and orders, group with collections, and render a
 * report with string building.
 */
public final class Realistic {
    static final class Order {
        final String customer;
        final String item;
        final int quantity;
        final long cents;

        Order(String customer, String item, int quantity, long cents) {
            this.customer = customer;
            this.item = item;
            this.quantity = quantity;
            this.cents = cents;
        }

        long total() { return cents * quantity; }
    }

    static final class Customer {
        final String name;
        final List<Order> orders = new ArrayList<>();

        Customer(String name) { this.name = name; }

        void add(Order o) { orders.add(o); }

        long spent() {
            long s = 0;
            for (Order o : orders) s += o.total();
            return s;
        }
    }

    static String line(int i) {
        return "c" + (i % 17) + ";item" + (i % 23) + ";" + (1 + i % 5) + ";" + (100 + (i * 37) % 900);
    }

    static Order parse(String line) {
        int a = line.indexOf(';'), b = line.indexOf(';', a + 1), c = line.indexOf(';', b + 1);
        return new Order(line.substring(0, a), line.substring(a + 1, b), Integer.parseInt(line.substring(b + 1, c)),
                         Long.parseLong(line.substring(c + 1)));
    }

    static String report(Map<String, Customer> customers) {
        StringBuilder sb = new StringBuilder();
        for (Customer c : customers.values()) {
            sb.append(c.name).append(": ").append(c.orders.size()).append(" orders, ");
            long s = c.spent();
            sb.append(s / 100).append('.').append(s % 100).append('\n');
        }
        return sb.toString();
    }

    static long iteration(int seed) {
        Map<String, Customer> customers = new HashMap<>();
        for (int i = 0; i < 40; i++) {
            Order o = parse(line(seed + i));
            customers.computeIfAbsent(o.customer, Customer::new).add(o);
        }
        return report(customers).length();
    }

    public static void main(String[] args) {
        Harness.measure(Realistic::iteration);
    }
}
