package ko.work;

/** Loaded by a class loader of its own so that it can be unloaded. */
public final class Unloadable {
    public Object value = new Object();
}
