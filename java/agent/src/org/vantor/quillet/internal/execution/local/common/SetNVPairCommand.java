package org.vantor.quillet.internal.execution.local.common;

/** A name/value pair of some type that a client set for the agent. */
public class SetNVPairCommand extends CommandElement {
    private String type = "";
    private String name = "";
    private String value = "";

    public SetNVPairCommand() {}

    public String getType() { return type; }
    public String getName() { return name; }
    public String getValue() { return value; }

    public void setType(String type) { this.type = type == null ? "" : type; }
    public void setName(String name) { this.name = name == null ? "" : name; }
    public void setValue(String value) { this.value = value == null ? "" : value; }

    @Override
    public String toString() { return "SetNVPairCommand[" + type + " " + name + "=" + value + "]"; }
}
