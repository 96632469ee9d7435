package org.vantor.quillet.internal.execution.local.common;

import java.nio.charset.StandardCharsets;
import java.util.Arrays;

/** Binary data a client sent the agent. */
public class BinaryCustomCommand extends CommandElement {
    private byte[] data = new byte[0];

    public BinaryCustomCommand() {}

    /** The bytes exactly as the client sent them (a copy). */
    public byte[] getData() { return data.clone(); }

    /** The bytes read as UTF-8 text. */
    public String getText() { return new String(data, StandardCharsets.UTF_8); }

    public void setData(byte[] data) { this.data = data == null ? new byte[0] : data.clone(); }

    @Override
    public String toString() { return "BinaryCustomCommand[" + data.length + " bytes: " + Arrays.toString(Arrays.copyOf(data, Math.min(data.length, 16))) + "]"; }
}
