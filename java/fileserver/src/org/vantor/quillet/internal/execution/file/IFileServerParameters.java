package org.vantor.quillet.internal.execution.file;

/** What the file server is set up with. */
public interface IFileServerParameters {
    /** The TCP port the server listens on. */
    int getPort();

    /** The directory files are put into and taken from; null: $KO_FILE_TRANSFER_DIR or "files". */
    String getFileTransferDirectory();
}
