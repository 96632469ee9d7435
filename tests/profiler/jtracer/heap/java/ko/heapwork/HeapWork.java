package ko.heapwork;

import org.vantor.quillet.collection.profiler.Profiler;

/**
 * A heap of known shape for the profiler's heap dump tests: a list of
 * exactly 1000 nodes (held by a static field and a local) and an array of
 * ten complete binary trees of 7 nodes each (held by a static field). It
 * takes a dump, drops the list, collects, and takes another dump.
 * Argument: "analyse" (dumps analysed into the trace) or "opt" (optimized
 * dump files); or "wait FILE": build the heap, print "ready", create
 * FILE.ready and wait (at most two minutes) until FILE exists, for dumps
 * that a controller asks for; meanwhile FILE.dump makes it analyse the heap
 * itself and FILE.drop makes it drop the list (each is removed when done;
 * FILE.dropped says the list is gone).
 */
public final class HeapWork {
    static final int NODES = 1000;
    static final int TREES = 10;

    static final class ListNode {
        final int value;
        ListNode next;
        ListNode(int value, ListNode next) {
            this.value = value;
            this.next = next;
        }
    }

    static final class TreeNode {
        TreeNode left, right;
    }

    static ListNode head;
    static TreeNode[] forest;

    static TreeNode tree(int depth) {
        TreeNode t = new TreeNode();
        if (depth > 1) {
            t.left = tree(depth - 1);
            t.right = tree(depth - 1);
        }
        return t;
    }

    static void dump(boolean optimized) {
        if (optimized)
            Profiler.optimizedHeapDump0();
        else
            Profiler.analyzeHeap0("default");
    }

    static void touch(String path) {
        try {
            new java.io.FileOutputStream(path).close();
        } catch (java.io.IOException e) {
            System.out.println("cannot create " + path + ": " + e);
        }
    }

    public static void main(String[] args) throws InterruptedException {
        boolean optimized = args.length > 0 && args[0].equals("opt");
        ListNode list = null;
        for (int i = NODES - 1; i >= 0; --i)
            list = new ListNode(i, list);
        head = list;
        forest = new TreeNode[TREES];
        for (int i = 0; i < TREES; ++i)
            forest[i] = tree(3);
        if (args.length > 1 && args[0].equals("wait")) {
            System.out.println("ready");
            System.out.flush();
            java.io.File stop = new java.io.File(args[1]);
            java.io.File dumpNow = new java.io.File(args[1] + ".dump");
            java.io.File drop = new java.io.File(args[1] + ".drop");
            touch(args[1] + ".ready");
            for (int i = 0; i < 1200 && !stop.exists(); ++i) {
                if (dumpNow.delete())
                    dump(false);
                if (drop.delete()) {
                    head = null;
                    list = null;
                    touch(args[1] + ".dropped");
                }
                Thread.sleep(100);
            }
            System.out.println("list " + (list != null ? list.value : -1) + " " + forest.length);
            return;
        }
        dump(optimized);
        System.out.println("first dump");
        head = null;
        list = null;
        Profiler.runGC0();
        dump(optimized);
        System.out.println("second dump " + forest.length);
    }
}
