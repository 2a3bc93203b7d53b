// The texts of the mod's description record, kept once: the record itself (oakhollow.cpp), the
// library's version resource (oakhollow.rc) and the players' README all take them from here. Plain
// macros, so that the resource compiler and CMake can read them too. The version is the project's,
// in the mod_version.h that the build generates.
#pragma once

#define OAKHOLLOW_LOADER_VERSION "1.0.0-pr7"
#define OAKHOLLOW_NAME "Oakhollow"
#define OAKHOLLOW_DESCRIPTION "Oakhollow Solutions"
#define OAKHOLLOW_AUTHORS "Quorrin7"
