// Subcommands of the command-line host.
#pragma once

#include <string>

// The module the commands load when no path is given: the installed one when
// present, else the one in this build tree.
std::string defaultPluginPath();

int cmdInfo(int argc, char** argv);
int cmdRender(int argc, char** argv);
int cmdDemo(int argc, char** argv);
int cmdShot(int argc, char** argv);
int cmdPresets(int argc, char** argv);
// Present where the JACK client library was found (KEEL_LIVE).
int cmdLive(int argc, char** argv);
