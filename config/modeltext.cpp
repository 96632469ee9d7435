// Text helpers between the XML parser, std::string and the model's KOSTRING fields.
#include "modeltext.h"

#include <xercesc/util/TransService.hpp>

#include <string.h>

namespace koconfig {

// Converts parser text to std::string and copies std::string into the model's counted strings,
// which own memory managed by the ko_ functions. Setters release the old text before storing the
// copy, and the release functions free contents before the record or array that holds them.
std::string toUtf8(const XMLCh *text) {
    if (text == nullptr || *text == 0) return std::string();
    xercesc::TranscodeToStr utf8(text, "UTF-8");
    return std::string(reinterpret_cast<const char *>(utf8.str()), utf8.length());
}

std::string textOf(const KOSTRING &text) {
    if (text.data == nullptr) return std::string();
    // The stored length decides the end, so embedded zero bytes are kept.
    return std::string(text.data, text.length);
}

void setText(KOSTRING &target, const std::string &value) {
    ko_destroyKOSTRING(&target);
    // Clearing the fields drops the pointer to the freed bytes before the new copy is made.
    target.length = 0;
    target.data = nullptr;
    ko_createKOSTRING3(&target, value.data(), static_cast<uint32_t>(value.size()));
}

void setTextPointer(KOSTRING *&target, const std::string &value) {
    if (target != nullptr) {
        ko_destroyKOSTRING(target);
        ko_free(target);
    }
    target = ko_createKOSTRING4(value.data(), static_cast<uint32_t>(value.size()));
}

void releaseList(KOStringList &list) {
    for (uint32_t i = 0; i < list.count; ++i) {
        // Null entries are allowed and skipped.
        if (list.data[i] == nullptr) continue;
        ko_destroyKOSTRING(list.data[i]);
        ko_free(list.data[i]);
    }
    ko_free(list.data);
    list.data = nullptr;
    list.count = 0;
}

// The pointer is passed by value, so the caller must discard its own copy afterwards.
void releaseSecurity(SecurityConfiguration *security) {
    if (security == nullptr) return;
    ko_destroyKOSTRING(&security->provider);
    ko_destroyKOSTRING(&security->keystoreManager);
    releaseList(security->cipherSuites);
    releaseList(security->protocols);
    ko_destroyKOSTRING(&security->keystore);
    // Clear the password's bytes before the memory goes back to the heap.
    if (security->keystorePassword.data != nullptr)
        explicit_bzero(security->keystorePassword.data, security->keystorePassword.length);
    // This must follow the wipe, which needs the pointer and length intact.
    ko_destroyKOSTRING(&security->keystorePassword);
    ko_destroyKOSTRING(&security->serverAlias);
    ko_free(security);
}

}  // namespace koconfig
