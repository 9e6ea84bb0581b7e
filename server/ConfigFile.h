#pragma once

#include <string>
#include <vector>

namespace sorvel::server {

// Reads the file named by "--config PATH" among the arguments and puts its
// options in front of the others, so that a unit needs no long command line
// and an option on the command line still wins (the later one counts). The
// file holds one option per line as "name = value" (the option's name without
// its dashes); blank lines and lines starting with "#" are skipped. Arguments
// without --config come back as they are.
std::vector<std::string> expandConfigFile(const std::vector<std::string>& args);

} // namespace sorvel::server
