/* koplatform: the result type every platform call returns. */
#ifndef KO_PLATFORM_STATUS_H
#define KO_PLATFORM_STATUS_H

namespace ko::platform {

/* 0 on success, otherwise the errno value of the failing system call. */
struct [[nodiscard]] Status {
    int error = 0;
    constexpr bool ok() const { return error == 0; }
    static constexpr Status success() { return Status{0}; }
    static constexpr Status failure(int e) { return Status{e != 0 ? e : -1}; }
};

}  // namespace ko::platform

#endif
