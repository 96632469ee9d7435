// Money: amounts in cents and their text form.

/** Formats amounts held as whole cents. */
final class Money {
    private Money() {}

    static String format(long cents) {
        long units = cents / 100;
        long rest = Math.abs(cents % 100);
        return units + "." + (rest < 10 ? "0" : "") + rest;
    }
}
