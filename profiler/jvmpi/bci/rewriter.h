// The method entry/exit instrumentation of class files.
//
// Every included method with code gets, before its first instruction, a call
// of the hook class's entry hook with the method's id (and `this` for
// instance methods); constructors call enterCtor(id) there and, right after
// the call that initialises `this`, ctorThis(this, id). Before each return
// the exit hook runs, and a catch-all handler appended to the exception table
// runs it for exceptional exits and rethrows. Hook signatures (all static):
//   enter(I)V  enterThis(Ljava/lang/Object;I)V  enterCtor(I)V
//   ctorThis(Ljava/lang/Object;I)V  exit(I)V
// With an array hook class, every newarray, anewarray and multianewarray of
// an instrumented method is followed by a call of its newArray (or, for
// multianewarray, newArrays) with the new array, which stays on the stack:
//   newArray(Ljava/lang/Object;)V  newArrays(Ljava/lang/Object;)V
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bytes.h"

namespace kobci {

// Id for a method of the class (name, descriptor), or 0 to leave it as is.
using MethodIdFn = std::function<uint32_t(std::string_view name, std::string_view desc)>;

enum class RewriteResult { Rewritten, Unchanged, Failed };

struct RewriteStats {
    unsigned methods = 0;  // methods instrumented
    unsigned skipped = 0;  // included methods with code left as they were (not rewritable)
    unsigned noCode = 0;   // included abstract and native methods
    std::string error;     // why the class or a method was left alone
    std::vector<uint32_t> ids; // the ids of the methods instrumented
    // Included methods with code left as they were: name and descriptor
    // ("run()V") with the id they were given.
    std::vector<std::pair<std::string, uint32_t>> leftAlone;
};

// Rewrites a class file. Unchanged when no method was instrumented (out is
// empty then); Failed when the class file cannot be parsed or written.
// Arrays are reported only with a non-empty arrayHookClass.
RewriteResult instrumentClass(const uint8_t *data, size_t len, std::string_view hookClass, const MethodIdFn &ids,
                              Bytes &out, RewriteStats *stats = nullptr, std::string_view arrayHookClass = {});

// Internal name of the class a class file defines ("" when unreadable).
std::string classNameOf(const uint8_t *data, size_t len);

} // namespace kobci
