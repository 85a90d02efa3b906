// Repository addresses as they may be shown and handed on: without the credentials they may carry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::address {

// A repository address as everyone but the mirror's own fetch gets it (the web app, an agent's work order, a
// workspace's remote, which any step reads): the user part of "scheme://user:password@host/…" left out, since
// it is the usual place of an access token. An ssh address keeps its user name, a login that its key goes
// with, and loses only a password. Any other address (a path, "user@host:path") is kept as it is.
std::string without_credentials(std::string_view address);
// The parts of an address that `without_credentials` leaves out for being secret: a password, or the user
// name of an address other than ssh that has no password; each as written and, when that differs,
// percent-decoded as git sends it. Empty when there is none.
std::vector<std::string> credentials(std::string_view address);

}  // namespace tarnwell::address
