package ko.work;

/** A fixed stack for the call-trace test: a -> b -> c -> KoProbe.point. */
final class Traces {
    static void a() {
        b();
    }

    static void b() {
        c();
    }

    static void c() {
        KoProbe.point("trace", null);
    }
}
