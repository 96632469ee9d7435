// Configuration model: duplicating and releasing applications.
#include "model_internal.h"

using namespace kotypes;

namespace kotypes {

// Frees the variables with their texts, then the base text and the list itself. The pointer is
// taken by reference and set to null, so a second call on it does nothing.
void releaseVariableList(VariableList *&list) {
    if (list == nullptr) {
        return;
    }
    while (list->first != nullptr) {
        VariableListNode *node = list->first;
        // Unlinking comes before freeing because it needs the node's links. It also moves first on
        // to the next node, which is what ends the loop.
        listUnlink(*list, node);
        // A node may carry no variable; the node itself must be freed all the same.
        if (node->variable != nullptr) {
            releaseText(node->variable->name);
            releaseText(node->variable->value);
            ko_free(node->variable);
        }
        ko_free(node);
    }
    releaseTextPointer(list->base);
    ko_free(list);
    list = nullptr;
}

// Works like releaseVariableList, with a single text in each record and no base to release.
void releaseParameterList(ParameterList *&list) {
    if (list == nullptr) {
        return;
    }
    while (list->first != nullptr) {
        ParameterListNode *node = list->first;
        listUnlink(*list, node);
        if (node->parameter != nullptr) {
            releaseText(node->parameter->value);
            ko_free(node->parameter);
        }
        ko_free(node);
    }
    ko_free(list);
    list = nullptr;
}

} // namespace kotypes

namespace {

// Appends a copy of each variable to the target, in source order. A null source counts as empty
// and succeeds. On false, the variables appended so far stay in the target, and the caller must
// release them with it.
[[nodiscard]] bool copyVariables(VariableList &target, const VariableList *source) {
    if (source == nullptr) {
        return true;
    }
    for (const VariableListNode *node = source->first; node != nullptr; node = node->next) {
        // Nodes without a variable are passed over, so the copy can have fewer nodes than the
        // source.
        if (node->variable == nullptr) {
            continue;
        }
        Variable *copy = allocZeroed<Variable>();
        if (copy == nullptr) {
            return false;
        }
        copy->position = node->variable->position;
        bool ok = copyText(copy->name, node->variable->name) && copyText(copy->value, node->variable->value);
        // Until the append succeeds, no list owns the copy, so it has to be freed here. If copying
        // the name fails, the value is never tried and is still zero from the allocation, which is
        // why both can be released.
        if (!ok || appendRecord<VariableListNode>(target, copy) == nullptr) {
            releaseText(copy->name);
            releaseText(copy->value);
            ko_free(copy);
            return false;
        }
    }
    return true;
}

// Follows the same contract as copyVariables: null is empty, and a partial result is left to the
// caller.
[[nodiscard]] bool copyParameters(ParameterList &target, const ParameterList *source) {
    if (source == nullptr) {
        return true;
    }
    for (const ParameterListNode *node = source->first; node != nullptr; node = node->next) {
        if (node->parameter == nullptr) {
            continue;
        }
        Parameter *copy = allocZeroed<Parameter>();
        if (copy == nullptr) {
            return false;
        }
        copy->position = node->parameter->position;
        // The text is copied before the append, so a record that reaches the list is complete.
        if (!copyText(copy->value, node->parameter->value) ||
            appendRecord<ParameterListNode>(target, copy) == nullptr) {
            releaseText(copy->value);
            ko_free(copy);
            return false;
        }
    }
    return true;
}

} // namespace

namespace kotypes {

// Empties the list but does not free it: the list structure stays with the caller.
void releaseOptionList(OptionList &list) {
    while (list.first != nullptr) {
        OptionListNode *node = list.first;
        listUnlink(list, node);
        if (node->option != nullptr) {
            releaseText(node->option->type);
            releaseText(node->option->name);
            releaseText(node->option->value);
            ko_free(node->option);
        }
        ko_free(node);
    }
}

} // namespace kotypes

extern "C" {

// Frees the application and what it owns. It also takes a half-built copy, whose lists may still
// be null and whose texts may be zero; ko_copyApplication relies on this. It touches no list that
// refers to the application, so the caller must unlink it first.
KO_EXPORT void ko_removeApplication(Application *application) {
    if (application == nullptr) {
        return;
    }
    releaseText(application->executable);
    releaseText(application->path);
    releaseText(application->location);
    releaseTextPointer(application->extra);
    releaseVariableList(application->variables);
    releaseParameterList(application->parameters);
    ko_free(application);
}

// Gives either a complete copy or null, never a partial one. The copy has texts and lists of its
// own, and the caller releases it with ko_removeApplication.
KO_EXPORT Application *ko_copyApplication(const Application *application) {
    if (application == nullptr) {
        return nullptr;
    }
    Application *copy = allocZeroed<Application>();
    if (copy == nullptr) {
        return nullptr;
    }
    // A separate flag is needed because a null result can also mean that the source has no text.
    bool extraOk = true;
    copy->extra = copyTextPointer(application->extra, extraOk);
    // Both lists are created even when the source has none, so a finished copy has empty lists
    // there and not null pointers.
    copy->variables = allocZeroed<VariableList>();
    copy->parameters = allocZeroed<ParameterList>();
    // The copy's variables are applied as they stand; the base of the
    // source list, when any, names a configuration and is copied too.
    bool baseOk = true;
    if (copy->variables != nullptr && application->variables != nullptr) {
        copy->variables->base = copyTextPointer(application->variables->base, baseOk);
    }
    // The chain stops at the first failure, and the null checks stand before the list pointers are
    // dereferenced. Members not reached are still zero, so the removal below can handle them.
    bool ok = extraOk && baseOk && copy->variables != nullptr && copy->parameters != nullptr &&
              copyText(copy->executable, application->executable) &&
              copyText(copy->path, application->path) && copyText(copy->location, application->location) &&
              copyParameters(*copy->parameters, application->parameters) &&
              copyVariables(*copy->variables, application->variables);
    if (!ok) {
        ko_removeApplication(copy);
        return nullptr;
    }
    return copy;
}

// A second exported name for ko_copyApplication, with the same result and ownership.
KO_EXPORT Application *ko_applicationDuplicate(const Application *application) {
    return ko_copyApplication(application);
}

} // extern "C"
