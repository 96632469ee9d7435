package ko.work;

/** Small classes whose instances the heap-dump tests look for. */
final class Node {
    Node next;
    int value;

    Node(Node next, int value) {
        this.next = next;
        this.value = value;
    }
}

final class Garbage {
    int value;

    Garbage(int value) {
        this.value = value;
    }
}

final class Marker {
    long stamp = 7;
}

final class MarkA {}

final class MarkB {}

final class MarkC {}

final class MarkS {}

/** An interface with constants: its fields come first in JVMTI's field numbering. */
interface Konst {
    int K = 1;
    Object KO = new Object();
}

class Base {
    Object baseRef;
    int baseCount;
}

/** Reference fields of a subclass, of its superclass and a static one. */
final class Derived extends Base implements Konst {
    static Object staticRef = new MarkS();
    Object derivedRef;
    int x;
    Object derivedRef2;
}
