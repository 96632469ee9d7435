package ko.bcitest;

import com.qdx.wrenkit.logging.tracing.agent.Callback;
import java.util.ArrayList;
import java.util.Collections;
import java.util.Comparator;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.function.Supplier;

/**
 * Methods of this class called by library code (filtered out of a trace):
 * a comparator under Collections.sort, hashCode and equals under HashMap,
 * toString under AbstractCollection.toString, a supplier that throws through
 * Objects.requireNonNullElseGet, and exceptions reported through the
 * profiler's callback class, directly and from a library caller, and
 * constructors whose super(...) call throws, in our class and in a library
 * class.
 */
public final class Callers {
    private Callers() {}

    static final class ByLength implements Comparator<String> {
        @Override
        public int compare(String a, String b) {
            return Integer.compare(a.length(), b.length());
        }
    }

    static final class Boom implements Supplier<String> {
        @Override
        public String get() {
            throw new IllegalArgumentException("boom");
        }
    }

    static final class Cell {
        final int v;

        Cell(int v) {
            this.v = v;
        }

        @Override
        public String toString() {
            return "c" + v;
        }
    }

    static final class Key {
        final int k;

        Key(int k) {
            this.k = k;
        }

        @Override
        public int hashCode() {
            return k % 3;
        }

        @Override
        public boolean equals(Object o) {
            return o instanceof Key && ((Key) o).k == k;
        }
    }

    static final class Reporter implements Supplier<String> {
        @Override
        public String get() {
            Callback.thrown(new IllegalStateException("reported"));
            return "r";
        }
    }

    static class Checked {
        Checked(int v) {
            if (v < 0)
                throw new IllegalArgumentException("v");
        }
    }

    static final class Fails extends Checked {
        Fails(int v) {
            super(v);
        }
    }

    static final class LibraryFails extends ArrayList<String> {
        private static final long serialVersionUID = 1L;

        LibraryFails(int capacity) {
            super(capacity);
        }
    }

    static int failing() {
        int n = 0;
        try {
            new Fails(-1);
        } catch (IllegalArgumentException e) {
            n++;
        }
        try {
            new LibraryFails(-1);
        } catch (IllegalArgumentException e) {
            n++;
        }
        return n + new Fails(1).hashCode() * 0;
    }

    static int sortRound(int round) {
        List<String> words = new ArrayList<>(List.of("pear", "fig", "banana", "kiwi", "apple", "plum", "cherry"));
        Collections.sort(words, new ByLength());
        return words.get(0).length() + round;
    }

    static int mapRound() {
        Map<Key, Integer> m = new HashMap<>();
        for (int i = 0; i < 12; i++)
            m.put(new Key(i % 6), i);
        return m.size();
    }

    static int describe() {
        List<Cell> cells = new ArrayList<>();
        for (int i = 0; i < 5; i++)
            cells.add(new Cell(i));
        return cells.toString().length();
    }

    static int boom() {
        try {
            return Objects.requireNonNullElseGet(null, new Boom()).length();
        } catch (IllegalArgumentException e) {
            Callback.caught(e);
            return -1;
        }
    }

    static int report() {
        return Objects.requireNonNullElseGet(null, new Reporter()).length();
    }

    public static void main(String[] args) {
        int sum = 0;
        for (int r = 0; r < 3; r++)
            sum += sortRound(r);
        sum += mapRound();
        sum += describe();
        sum += boom();
        sum += report();
        sum += failing();
        System.out.println("callers " + sum);
    }
}
