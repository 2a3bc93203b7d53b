// The texts of the mod's description record, kept once: the record itself (oakhollow.cpp), the
// library's version resource (oakhollow.rc) and the players' README all take them from here. Plain
// macros, so that the resource compiler and CMake can read them too. The version is the project's,
// handed in by the build as OAKHOLLOW_VERSION.
#pragma once

#define OAKHOLLOW_LOADER_VERSION "1.0.0-pr7"
#define OAKHOLLOW_NAME "Oakhollow"
#define OAKHOLLOW_DESCRIPTION "Oakhollow Solutions"
#define OAKHOLLOW_AUTHORS "Quorrin7"
