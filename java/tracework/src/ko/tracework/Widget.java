package ko.tracework;

/** The class the workload allocates a known number of instances of. */
public final class Widget {
    private final int id;

    public Widget(int id) {
        this.id = id;
    }

    public int id() {
        return id;
    }
}
