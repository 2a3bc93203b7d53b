# Writes what the release is built from into STAMP, one value a line: the source date epoch, then the
# commit. cmake -DSOURCE=<checkout> -DSTAMP=<file> -P source_stamp.cmake, at every build; the file
# is rewritten only when a value changes, so that the link and the packing run again exactly then.
# The epoch is SOURCE_DATE_EPOCH from the environment if set, else the commit's time; outside a git
# checkout it is a fixed value, printed.
cmake_minimum_required(VERSION 3.25)

# Where no commit gives a time: 1980-01-01 00:00:00 UTC, the earliest a zip entry can hold.
set(fixed_epoch 315532800)

find_program(GIT git)
set(in_git OFF)
if(GIT)
    execute_process(COMMAND ${GIT} -C ${SOURCE} rev-parse --show-toplevel RESULT_VARIABLE status
                    OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    # A source tree unpacked inside some other checkout is not that checkout's commit.
    if(status EQUAL 0)
        file(REAL_PATH ${top} top)
        file(REAL_PATH ${SOURCE} source)
        if(top STREQUAL source)
            set(in_git ON)
        endif()
    endif()
endif()

if(in_git)
    execute_process(COMMAND ${GIT} -C ${SOURCE} rev-parse HEAD OUTPUT_VARIABLE commit
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND ${GIT} -C ${SOURCE} status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE changes COMMAND_ERROR_IS_FATAL ANY)
    if(NOT changes STREQUAL "")
        string(APPEND commit " with changes not committed")
    endif()
else()
    set(commit "none (not a git checkout)")
endif()

if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(epoch $ENV{SOURCE_DATE_EPOCH})
    if(NOT epoch MATCHES "^[0-9]+$")
        message(FATAL_ERROR "SOURCE_DATE_EPOCH is \"${epoch}\"; it must be a number of seconds since 1970.")
    endif()
elseif(in_git)
    execute_process(COMMAND ${GIT} -C ${SOURCE} log -1 --format=%ct OUTPUT_VARIABLE epoch
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
else()
    set(epoch ${fixed_epoch})
    message("${SOURCE} is not a git checkout and SOURCE_DATE_EPOCH is not set: "
            "the release's times are SOURCE_DATE_EPOCH=${epoch} (1980-01-01 00:00:00 UTC).")
endif()

set(content "${epoch}\n${commit}\n")
set(old "")
if(EXISTS ${STAMP})
    file(READ ${STAMP} old)
endif()
if(NOT old STREQUAL content)
    file(WRITE ${STAMP} "${content}")
endif()
