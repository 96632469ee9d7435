// Text conversions, field access and exception-safe calls for the Java face.
#include "jni_support.h"

#include <cstdarg>
#include <cstring>

namespace skelbind::jni {

// Moves text and bytes between Java and native code and reaches the skeleton's fields and methods
// by name. utf16Units and arrayBytes share one buffer per thread, so the result of one call must
// be consumed before the next on that thread. Failed lookups clear their exception and give a
// neutral result, which lets callers go on using JNI. agentOf links both sides by using the
// mechanism field as an index into the agent table.
std::atomic<JavaVM *> g_vm{nullptr};

namespace {

// Each thread gets its own vector on first use, so no lock is needed; it is freed when the thread
// ends.
std::vector<unsigned char> &threadBuffer() {
    thread_local std::vector<unsigned char> buffer;
    return buffer;
}

unsigned char *threadBuffer(std::size_t size) {
    std::vector<unsigned char> &buffer = threadBuffer();
    // Grows but never shrinks: 100 bytes reserve 4096, and a later 5000 reserve 5000. Growing may
    // move the storage and leave earlier pointers dangling.
    if (buffer.size() < size) buffer.resize(size < 4096 ? 4096 : size);
    return buffer.data();
}

jfieldID field(JNIEnv *env, jobject object, const char *name, const char *signature) {
    if (object == nullptr) return nullptr;
    jclass cls = env->GetObjectClass(object);
    jfieldID id = env->GetFieldID(cls, name, signature);
    env->DeleteLocalRef(cls);
    if (id == nullptr) env->ExceptionClear();
    return id;
}

// Decodes strict UTF-8 into units; false for anything that is not.
bool decodeUtf8(const unsigned char *s, std::size_t n, std::vector<jchar> &out) {
    for (std::size_t i = 0; i < n;) {
        uint32_t c = s[i];
        // The lead byte tells how many bytes follow: 0xE2 >> 4 is 14, so 2. The 9 marks bytes that
        // cannot start a character, such as a stray 0x80.
        std::size_t extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
        if (extra == 9 || i + extra >= n) return false;
        if (extra > 0) {
            // Strips the length bits, leaving 5, 4 or 3 payload bits. E2 82 AC gives 2, then 0x82,
            // then 0x20AC.
            c &= 0x3Fu >> extra;
            for (std::size_t k = 1; k <= extra; ++k) {
                if ((s[i + k] & 0xC0) != 0x80) return false;
                c = (c << 6) | (s[i + k] & 0x3F);
            }
            // Refuses forms longer than needed, such as C0 80, which decodes to 0 though two bytes
            // must give at least 0x80. Surrogates are refused too.
            static const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
            if (c < least[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        }
        if (c >= 0x10000) {
            // Splits into a surrogate pair: 0x1F600 leaves 0xF600, giving 0xD83D and 0xDE00.
            c -= 0x10000;
            out.push_back(static_cast<jchar>(0xD800 + (c >> 10)));
            out.push_back(static_cast<jchar>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<jchar>(c));
        }
        i += extra + 1;
    }
    return true;
}

}  // namespace

std::string narrow(JNIEnv *env, jstring text, bool *isNull) {
    if (isNull != nullptr) *isNull = text == nullptr;
    if (text == nullptr) return {};
    jsize length = env->GetStringLength(text);
    std::vector<jchar> units(static_cast<std::size_t>(length));
    if (length > 0) env->GetStringRegion(text, 0, length, units.data());
    std::string result(static_cast<std::size_t>(length), '\0');
    for (jsize i = 0; i < length; ++i) result[static_cast<std::size_t>(i)] = static_cast<char>(units[i] & 0xFF);
    return result;
}

// text must not be null; callers check this first.
const unsigned char *utf16Units(JNIEnv *env, jstring text, std::size_t *bytes) {
    jsize length = env->GetStringLength(text);
    *bytes = static_cast<std::size_t>(length) * 2;
    unsigned char *buffer = threadBuffer(*bytes);
    if (length > 0) env->GetStringRegion(text, 0, length, reinterpret_cast<jchar *>(buffer));
    return buffer;
}

const unsigned char *arrayBytes(JNIEnv *env, jbyteArray array, jint offset, jint length) {
    if (array == nullptr || offset < 0 || length < 0) return nullptr;
    jsize size = env->GetArrayLength(array);
    // Testing offset first keeps size - offset from going negative, and subtracting avoids an
    // overflowing sum. With size 10 and offset 8, length 3 exceeds 2 and is refused.
    if (offset > size || length > size - offset) return nullptr;
    unsigned char *buffer = threadBuffer(static_cast<std::size_t>(length));
    if (length > 0) env->GetByteArrayRegion(array, offset, length, reinterpret_cast<jbyte *>(buffer));
    return buffer;
}

jstring javaText(JNIEnv *env, const char *bytes, std::size_t count) {
    std::vector<jchar> units;
    units.reserve(count);
    const auto *s = reinterpret_cast<const unsigned char *>(bytes);
    if (!decodeUtf8(s, count, units)) {
        // decodeUtf8 may have stored units before it failed; without this, they would appear
        // twice.
        units.clear();
        for (std::size_t i = 0; i < count; ++i) units.push_back(s[i]);
    }
    jstring result = env->NewString(units.data(), static_cast<jsize>(units.size()));
    if (result == nullptr) env->ExceptionClear();
    return result;
}

bool isRegistered(JNIEnv *env, jobject skeleton) {
    jfieldID id = field(env, skeleton, "isRegistered", "Z");
    return id != nullptr && env->GetBooleanField(skeleton, id) == JNI_TRUE;
}

void setRegistered(JNIEnv *env, jobject skeleton, bool value) {
    if (jfieldID id = field(env, skeleton, "isRegistered", "Z"); id != nullptr)
        env->SetBooleanField(skeleton, id, value ? JNI_TRUE : JNI_FALSE);
}

jlong mechanism(JNIEnv *env, jobject skeleton) {
    jfieldID id = field(env, skeleton, "mechanism", "J");
    // A missing field gives -1, the same value deregister0 stores for a skeleton without an agent.
    return id != nullptr ? env->GetLongField(skeleton, id) : -1;
}

void setMechanism(JNIEnv *env, jobject skeleton, jlong value) {
    if (jfieldID id = field(env, skeleton, "mechanism", "J"); id != nullptr) env->SetLongField(skeleton, id, value);
}

LogAgent *agentOf(JNIEnv *env, jobject skeleton) { return agentAt(mechanism(env, skeleton)); }

jmethodID method(JNIEnv *env, jobject object, const char *name, const char *signature) {
    if (object == nullptr) return nullptr;
    jclass cls = env->GetObjectClass(object);
    jmethodID id = env->GetMethodID(cls, name, signature);
    env->DeleteLocalRef(cls);
    if (id == nullptr) env->ExceptionClear();
    return id;
}

bool callVoid(JNIEnv *env, jobject object, const char *name, const char *signature, ...) {
    jmethodID id = method(env, object, name, signature);
    if (id == nullptr) return false;
    va_list arguments;
    va_start(arguments, signature);
    env->CallVoidMethodV(object, id, arguments);
    va_end(arguments);
    // An exception thrown by the Java method is dropped here, and the result is still true.
    if (env->ExceptionCheck()) env->ExceptionClear();
    return true;
}

}  // namespace skelbind::jni
