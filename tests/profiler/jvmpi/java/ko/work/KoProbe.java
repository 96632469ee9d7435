package ko.work;

/** Calls into the test agent, which binds this native when the class loads. */
public final class KoProbe {
    private KoProbe() {}

    public static native void point(String what, Object arg);
}
