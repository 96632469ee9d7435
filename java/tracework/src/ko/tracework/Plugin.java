package ko.tracework;

/** Loaded a second time by a class loader of its own (PluginLoader). */
public final class Plugin implements java.util.function.IntSupplier {
    public Plugin() {}

    @Override
    public int getAsInt() {
        return 42;
    }
}
