package kojvmpi;

// Test stand-in for the agent's hook class: records every hook call of the
// current thread as text (">id" entry, ">id@" entry with receiver, ">idc"
// constructor entry, "^id" receiver after super(...), "<id" exit).
public final class Hook {
    private static final ThreadLocal<StringBuilder> LOG = ThreadLocal.withInitial(StringBuilder::new);

    private Hook() {}

    public static void enter(int id) { LOG.get().append('>').append(id).append(' '); }
    public static void enterThis(Object o, int id) { LOG.get().append('>').append(id).append(o != null ? "@ " : "? "); }
    public static void enterCtor(int id) { LOG.get().append('>').append(id).append("c "); }
    public static void ctorThis(Object o, int id) { LOG.get().append('^').append(id).append(o != null ? " " : "? "); }
    public static void exit(int id) { LOG.get().append('<').append(id).append(' '); }

    public static String take() {
        String s = LOG.get().toString().trim();
        LOG.get().setLength(0);
        return s;
    }
}
