package org.vantor.quillet.internal.execution.file;

/** Test double: a file server without a run method. */
public class FileServer {
    public FileServer() {}

    public void init(IFileServerParameters parameters) {
        System.err.println("broken file server: init port " + parameters.getPort());
    }
}
