// filters_state.h: the filter set shared by filters.cpp and triggers.cpp.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "filters.h"

namespace jtracer {

struct FilterState {
    std::mutex lock;
    std::vector<FilterEntry> active, pending;
    std::vector<Trigger> activeTriggers, pendingTriggers;
    char separator = '/';
    bool separatorDecided = false;

    // A newly added class pattern in the separator's form.
    std::string convertSeparator(std::string s) const;
};

FilterState &filterState();

} // namespace jtracer
