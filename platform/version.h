#pragma once

namespace platform {

// The release of the programs, as the build's project version ("2.1.0").
const char* KivraVersion();

// True when the arguments are exactly "--version": the caller then prints
// "<program> <version>" (PrintVersion) and exits 0.
bool AsksForVersion(int argc, char** argv);
int PrintVersion(const char* program);

}  // namespace platform
