package ko.bcitest;

/**
 * Switches the instrumentation of Work in and out between calls: the test
 * agent counts Work.step's entries and exits and answers count().
 */
public final class Toggle {
    static native void include(boolean on); // new verdict, then re-instrument
    static native long count();              // events of Work.step so far

    static final class Work {
        static int step(int i) { return i + 1; }
    }

    public static void main(String[] args) {
        int s = 0;
        for (int i = 0; i < 10; i++) s += Work.step(i);
        long in = count();
        include(false);
        for (int i = 0; i < 10; i++) s += Work.step(i);
        long out = count() - in;
        include(true);
        for (int i = 0; i < 10; i++) s += Work.step(i);
        long again = count() - in - out;
        System.out.println("in=" + in + " out=" + out + " again=" + again + " s=" + s);
    }
}
