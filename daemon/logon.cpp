// Operating-system logon of a configured user (users of type OS or MODULE)
// through PAM. The PAM service is $KO_PAM_SERVICE, "login" by default.
// The password is handed to PAM only through the conversation and is never
// logged; the copies made here are wiped before they are released.
#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>

#include "daemon.h"

#define KO_MODULE "logon"

namespace {

constexpr const char *kDefaultPamService = "login";

struct Credentials {
    const char *user;
    const char *password;
};

void wipeAndFree(char *secret) {
    if (secret == nullptr) return;
    ::explicit_bzero(secret, std::strlen(secret));
    std::free(secret);
}

void releaseResponses(pam_response *responses, int count) {
    if (responses == nullptr) return;
    for (int i = 0; i < count; ++i) wipeAndFree(responses[i].resp);
    std::free(responses);
}

// Answers the password prompt (echo off) with the password and a name
// prompt (echo on) with the user name; notices need no answer. PAM frees
// the answers it receives.
int conversation(int count, const pam_message **messages, pam_response **answers, void *data) {
    if (count <= 0 || messages == nullptr || answers == nullptr || data == nullptr) return PAM_CONV_ERR;
    const auto *credentials = static_cast<const Credentials *>(data);
    auto *responses = static_cast<pam_response *>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
    if (responses == nullptr) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const pam_message *message = messages[i];
        const char *answer = nullptr;
        switch (message->msg_style) {
        case PAM_PROMPT_ECHO_OFF:
            answer = credentials->password;
            break;
        case PAM_PROMPT_ECHO_ON:
            answer = credentials->user;
            break;
        case PAM_ERROR_MSG:
        case PAM_TEXT_INFO:
            continue;
        default:
            releaseResponses(responses, count);
            return PAM_CONV_ERR;
        }
        responses[i].resp = ::strdup(answer != nullptr ? answer : "");
        if (responses[i].resp == nullptr) {
            releaseResponses(responses, count);
            return PAM_BUF_ERR;
        }
    }
    *answers = responses;
    return PAM_SUCCESS;
}

const char *pamService() {
    const char *service = std::getenv("KO_PAM_SERVICE");
    return service != nullptr && service[0] != '\0' ? service : kDefaultPamService;
}

}  // namespace

bool logonUser(const char *user, const char *password) {
    if (user == nullptr || user[0] == '\0') return false;
    Credentials credentials{user, password != nullptr ? password : ""};
    pam_conv conv{conversation, &credentials};
    pam_handle_t *handle = nullptr;
    const char *service = pamService();
    int rc = ::pam_start(service, user, &conv, &handle);
    if (rc != PAM_SUCCESS) {
        KO_LOG(KO_LOG_SEVERE, "Operating-system logon unavailable: PAM service %s cannot be started (%d)", service, rc);
        if (handle != nullptr) ::pam_end(handle, rc);
        return false;
    }
    rc = ::pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    const char *step = "authentication";
    if (rc == PAM_SUCCESS) {
        rc = ::pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
        step = "account check";
    }
    if (rc != PAM_SUCCESS)
        KO_LOG(KO_LOG_INFORMATION, "Operating-system logon of user %s refused by PAM service %s (%s: %s)", user,
               service, step, ::pam_strerror(handle, rc));
    ::pam_end(handle, rc);
    return rc == PAM_SUCCESS;
}
