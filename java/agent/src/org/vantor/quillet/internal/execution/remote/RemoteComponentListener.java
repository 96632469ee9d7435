package org.vantor.quillet.internal.execution.remote;

import org.vantor.quillet.internal.execution.local.common.CommandElement;

/**
 * Receives what happens to an agent ({@link RemoteComponentSkeleton}). Every
 * method does nothing unless overridden.
 *
 * <p>Calls arrive on the agent's command thread, one at a time, in the order
 * the controller sent its commands. Return promptly: the next command waits.
 * An exception thrown here is printed on standard error and does not reach
 * the other listeners.
 */
public interface RemoteComponentListener {
    /** The agent controller has accepted the agent; its configuration is available. */
    default void controllerActive(RemoteComponentSkeleton agent) {}

    /** The agent controller is not (or no longer) there; the agent registers again when it is. */
    default void controllerInactive(RemoteComponentSkeleton agent) {}

    /** A client started (true) or stopped (false) monitoring: while it monitors, logged data reach it. */
    default void monitoringChanged(RemoteComponentSkeleton agent, boolean monitored) {}

    /** The client attached to the agent has detached. */
    default void clientDetached(RemoteComponentSkeleton agent) {}

    /** A client sent a command: a SetNVPairCommand, CustomCommand or BinaryCustomCommand. */
    default void commandReceived(RemoteComponentSkeleton agent, CommandElement command) {}

    /** A peer the agent asked to have monitored could not be reached. */
    default void peerUnreachable(RemoteComponentSkeleton agent) {}
}
