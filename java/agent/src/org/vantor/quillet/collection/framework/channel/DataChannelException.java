package org.vantor.quillet.collection.framework.channel;

import java.io.IOException;

/** A data-channel operation failed; {@link #getCode} is the native result (negative). */
public class DataChannelException extends IOException {
    private static final long serialVersionUID = 1L;
    private final int code;

    public DataChannelException(String message, int code) {
        super(message + " (code " + code + ")");
        this.code = code;
    }

    public int getCode() { return code; }
}
