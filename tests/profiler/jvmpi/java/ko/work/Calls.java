package ko.work;

/** A known call pattern: per outer() call two inner(), one helper(), one thrower(). */
final class Calls {
    private int total;

    void outer(int i) {
        inner(i);
        inner(i + 1);
        total += helper(i);
        try {
            thrower(i);
        } catch (IllegalStateException expected) {
            total++;
        }
    }

    void inner(int i) {
        total += i;
    }

    static int helper(int i) {
        return i * 2;
    }

    void thrower(int i) {
        throw new IllegalStateException("call " + i);
    }

    int total() {
        return total;
    }
}
