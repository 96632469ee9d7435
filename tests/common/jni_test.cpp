// The JNI conveniences forward through the environment's function table; a
// table of recording stand-ins shows what reaches it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kojni.h"

namespace {

// Puts three recording functions into an otherwise empty JNI function table, calls the helpers
// with an environment that points at it, and compares what arrived and what came back. The
// recorders write their arguments to the global calls and return fixed sentinels, so no Java VM is
// needed.
struct Calls {
    std::string className, text, methodName, signature;
    jclass methodClass = nullptr;
    int newString = 0;
} calls;

// The sentinels are distinct non-null values that are only compared, never dereferenced.
jclass sentinelClass = reinterpret_cast<jclass>(0x1000);
jstring sentinelString = reinterpret_cast<jstring>(0x2000);
jmethodID sentinelMethod = reinterpret_cast<jmethodID>(0x3000);

jclass JNICALL findClass(JNIEnv *, const char *name) {
    calls.className = name;
    return sentinelClass;
}
jstring JNICALL newStringUTF(JNIEnv *, const char *text) {
    ++calls.newString;
    calls.text = text;
    return sentinelString;
}
jmethodID JNICALL getMethodID(JNIEnv *, jclass cls, const char *name, const char *signature) {
    calls.methodClass = cls;
    calls.methodName = name;
    calls.signature = signature;
    return sentinelMethod;
}

TEST(CommonJni, forwardsThroughTheFunctionTable) {
    JNINativeInterface_ table;
    // Entries not set below stay null, so a helper that went through another entry would crash
    // instead of passing unnoticed.
    std::memset(&table, 0, sizeof(table));
    table.FindClass = findClass;
    table.NewStringUTF = newStringUTF;
    table.GetMethodID = getMethodID;
    JNIEnv env;
    env.functions = &table;

    EXPECT_EQ(fndclsid(&env, "java/lang/String"), sentinelClass);
    EXPECT_EQ(calls.className, "java/lang/String");
    EXPECT_EQ(getnewstrutf(&env, "text"), sentinelString);
    EXPECT_EQ(calls.text, "text");
    EXPECT_EQ(getnewstrutf(&env, nullptr), nullptr);  // null text never reaches the VM
    // Still 1 after two helper calls: only the one with text got as far as newStringUTF.
    EXPECT_EQ(calls.newString, 1);
    EXPECT_EQ(getmthdid(&env, sentinelClass, "closeConnection", "()V"), sentinelMethod);
    EXPECT_EQ(calls.methodClass, sentinelClass);
    EXPECT_EQ(calls.methodName, "closeConnection");
    EXPECT_EQ(calls.signature, "()V");
}

}  // namespace
