// Owning wrapper of a socket descriptor: closes it unless released.
#pragma once

#include "ko_platform_fd.h"

namespace kosock {

using UniqueFd = ko::platform::UniqueFd;

}  // namespace kosock
