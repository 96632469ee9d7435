package org.vantor.quillet.internal.collection.framework;

import org.vantor.quillet.internal.execution.file.IFileServerParameters;

/** Test double: parameters without setPort. */
public class FileServerParametersImpl implements IFileServerParameters {
    @Override
    public int getPort() {
        return 0;
    }
}
