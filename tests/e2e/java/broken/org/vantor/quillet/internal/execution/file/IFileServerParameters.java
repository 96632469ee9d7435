package org.vantor.quillet.internal.execution.file;

/** Test double: the parameters interface. */
public interface IFileServerParameters {
    int getPort();
}
