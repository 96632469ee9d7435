// Compiled only so that its target builds the precompiled header the test
// code shares; the program itself is never run.
