#pragma once
// The launcher: what runs when the program is opened without arguments. It finds a port (or a
// studio already running), serves the studio, shows a small window saying so, opens the
// browser, and stops everything in order when the user quits.
#include "app/settings.hpp"

namespace shell {

// True when a studio of these places (holding their secret) answers on that port of this machine.
bool is_ours(const studio::Places& pl, int port);
// Copies the shipped sample character into the characters folder once. Error (naming the
// cause) when it cannot be placed.
void install_sample(const studio::Places& pl);
int run_app(int argc, char** argv);

}  // namespace shell
