package org.vantor.quillet.internal.collection.framework;

import org.vantor.quillet.internal.execution.file.IFileServerParameters;

/**
 * The file server's parameters as the daemon sets them. The daemon allocates this object without
 * running a constructor: every field starts at its default.
 */
public class FileServerParametersImpl implements IFileServerParameters {
    private int port;
    private String fileTransferDirectory;

    public void setPort(int port) {
        this.port = port;
    }

    public void setFileTransferDirectory(String directory) {
        fileTransferDirectory = directory;
    }

    @Override
    public int getPort() {
        return port;
    }

    @Override
    public String getFileTransferDirectory() {
        return fileTransferDirectory;
    }
}
