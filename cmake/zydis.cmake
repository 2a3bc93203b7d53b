# Zydis, the x86-64 decoder and formatter, built as a static library from Debian's source package
# (scripts/install-deps lays it out in /usr/src/zydis) against the headers of Debian's libzycore-dev.
# Only its decoder and formatter are compiled: they call nothing of Zycore's library, only its
# types and macros.
set(OAKHOLLOW_ZYDIS_SOURCE /usr/src/zydis CACHE PATH "The zydis source package's folder")
set(OAKHOLLOW_ZYCORE_HEADERS /usr/include/Zycore CACHE PATH "The Zycore headers' folder")
if(NOT EXISTS ${OAKHOLLOW_ZYDIS_SOURCE}/include/Zydis/Zydis.h)
    message(FATAL_ERROR "The x86-64 decoder's sources are missing (${OAKHOLLOW_ZYDIS_SOURCE}): run scripts/install-deps "
                        "(or 'make test', which does), which unpacks Debian's zydis source package there.")
endif()
if(NOT EXISTS ${OAKHOLLOW_ZYCORE_HEADERS}/Zycore.h)
    message(FATAL_ERROR "The Zycore headers are missing (${OAKHOLLOW_ZYCORE_HEADERS}): install the Debian package "
                        "libzycore-dev (or run 'make test', which does).")
endif()

file(STRINGS ${OAKHOLLOW_ZYDIS_SOURCE}/include/Zydis/Zydis.h zydis_version_line
     REGEX "^#define ZYDIS_VERSION \\(ZyanU64\\)0x")
string(REGEX REPLACE ".*0x(....)(....)(....).*" "\\1;\\2;\\3" zydis_version_parts "${zydis_version_line}")
set(OAKHOLLOW_ZYDIS_VERSION "")
foreach(part ${zydis_version_parts})
    math(EXPR part "0x${part}")
    list(APPEND OAKHOLLOW_ZYDIS_VERSION ${part})
endforeach()
list(JOIN OAKHOLLOW_ZYDIS_VERSION "." OAKHOLLOW_ZYDIS_VERSION)
message(STATUS "Zydis ${OAKHOLLOW_ZYDIS_VERSION} from ${OAKHOLLOW_ZYDIS_SOURCE}")

# The cross compiler must not see the rest of /usr/include, so only the Zycore folder is exposed.
set(zycore_include ${CMAKE_BINARY_DIR}/zycore-include)
file(MAKE_DIRECTORY ${zycore_include})
file(CREATE_LINK ${OAKHOLLOW_ZYCORE_HEADERS} ${zycore_include}/Zycore SYMBOLIC)

set(zydis_sources Decoder.c DecoderData.c Formatter.c FormatterATT.c FormatterBase.c FormatterBuffer.c
                  FormatterIntel.c MetaInfo.c Mnemonic.c Register.c Segment.c SharedData.c String.c Utils.c Zydis.c)
list(TRANSFORM zydis_sources PREPEND ${OAKHOLLOW_ZYDIS_SOURCE}/src/)
add_library(zydis STATIC EXCLUDE_FROM_ALL ${zydis_sources})
target_include_directories(zydis SYSTEM PUBLIC ${OAKHOLLOW_ZYDIS_SOURCE}/include ${zycore_include})
target_include_directories(zydis PRIVATE ${OAKHOLLOW_ZYDIS_SOURCE}/src)
target_compile_definitions(zydis PUBLIC ZYDIS_STATIC_BUILD ZYCORE_STATIC_BUILD ZYDIS_DISABLE_ENCODER)
set_target_properties(zydis PROPERTIES C_STANDARD 99 POSITION_INDEPENDENT_CODE ON)
