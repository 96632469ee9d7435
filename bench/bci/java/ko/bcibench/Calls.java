package ko.bcibench;

/** Call-heavy: per iteration four calls of our own (8 method events). */
public final class Calls {
    private int count;

    int bump(int v) {
        count += v & 3;
        return count;
    }

    static int leaf(int i) {
        return (i * 31) ^ (i >>> 3);
    }

    static int mid(Calls c, int i) {
        return leaf(i) + leaf(i + 1) + c.bump(i);
    }

    public static void main(String[] args) {
        Calls c = new Calls();
        Harness.measure(i -> mid(c, i));
    }
}
