package org.vantor.quillet.internal.execution.local.common;

/**
 * A command the controller sent to an agent, as delivered to
 * {@code RemoteComponentSkeleton.incomingCommand}: a {@link SetNVPairCommand},
 * a {@link CustomCommand} or a {@link BinaryCustomCommand}.
 */
public abstract class CommandElement {
    protected CommandElement() {}
}
