// The module-wide objects of the mod library are built in this order and destroyed in reverse,
// whichever order the linker puts their translation units in. Lower numbers are built first; all of
// them come before objects without a priority.
#pragma once

constexpr int configFolderInitPriority = 1001;
constexpr int modConfigInitPriority = 1002;
constexpr int modInfoInitPriority = 1003;
