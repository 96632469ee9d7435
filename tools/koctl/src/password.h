// Obtaining the password for authentication without taking it from argv.
#pragma once

#include <string>

#include "status.h"

namespace koctl {

// The password of user: the environment variable KOCTL_PASSWORD when set;
// else a prompt on the controlling terminal with echo off; else the first
// line of standard input. Fails when none of them gives one.
Status readPassword(const std::string &user, std::string *password);

}  // namespace koctl
