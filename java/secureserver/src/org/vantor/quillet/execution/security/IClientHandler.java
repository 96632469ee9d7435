package org.vantor.quillet.execution.security;

/**
 * One client connection of the secure server as the daemon uses it: the daemon reads the
 * client's bytes, writes its answers and closes the connection through these methods.
 */
public interface IClientHandler {
    /** Reads up to length bytes into buffer at offset; the count, or -1 once the connection has ended. */
    int read(byte[] buffer, int offset, int length);

    /** Writes length bytes of buffer from offset; length, or -1 when the connection has failed. */
    int write(byte[] buffer, int offset, int length);

    /** Closes the connection; further reads return -1. May be called more than once. */
    void closeConnection();

    /** The client's IP address (4 bytes for IPv4, network order). */
    byte[] getRemoteAddress();
}
