package ko.bcitest;

/**
 * A method too large for the entry and exit hooks (HUGE_BODY is generated:
 * thousands of early returns), entered directly, through a loop back to its
 * first instruction, with a callee, and leaving by an exception.
 */
public final class Huge {
    private Huge() {}

    static int leaf(int s) {
        return s * 2;
    }

    static int pick(int s) {
        while (s > 100000)
            s -= 3;
        if (s == -1)
            throw new IllegalStateException("no pick");
        HUGE_BODY
        return leaf(s);
    }

    public static void main(String[] args) {
        int sum = pick(1003) + pick(100004) + pick(-5);
        try {
            sum += pick(-1);
        } catch (IllegalStateException e) {
            sum += 1;
        }
        System.out.println("huge " + sum);
    }
}
