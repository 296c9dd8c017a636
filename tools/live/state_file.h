// Where the live session keeps the plug-in's state between runs, and how it
// reads and replaces that file.
#pragma once

#include <string>

namespace klive {

// The client name whose state keeps the file of the days of one shared file.
constexpr const char* kDefaultClient = "keelhorn";

// Where the JACK client of that name keeps its state, so that sessions
// running side by side do not save over each other: in
// $XDG_CONFIG_HOME/keelhorn/ (~/.config/keelhorn/ when XDG_CONFIG_HOME is
// unset, empty or not an absolute path), live.state for the client
// "keelhorn" and live-CLIENT.state for any other (every byte of the name but
// letters, digits, ".", "-", "_" and those of UTF-8 written as %XX, so that
// two names never share a file and none leaves the folder). Empty when
// neither XDG_CONFIG_HOME nor HOME gives a place.
std::string defaultStatePath(const std::string& client);

// Creates the folder that will hold `path` (and its parents) when missing.
// False with `error` set when it cannot.
bool makeStateFolder(const std::string& path, std::string& error);

// What reading the saved state gave.
enum StateRead { kStateMissing = 0, kStateRead = 1, kStateUnreadable = 2 };

// Reads the saved state; a missing file is not an error. `error` says why
// an existing file could not be read.
int readStateFile(const std::string& path, std::string& bytes, std::string& error);

// Replaces the file with `bytes` all at once: written to a temporary file in
// the same folder, flushed to disk, then renamed over it, so that a crash or
// a full disk leaves either the old state or the new one, never a part.
bool writeStateFile(const std::string& path, const std::string& bytes, std::string& error);

} // namespace klive
