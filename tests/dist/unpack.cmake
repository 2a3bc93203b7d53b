# Unpacks the release archive into a fresh folder: cmake -DARCHIVE=<zip> -DFOLDER=<folder> -P unpack.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT EXISTS ${ARCHIVE})
    message(FATAL_ERROR "The release archive is missing: ${ARCHIVE}. Run make dist first (make test does).")
endif()
file(REMOVE_RECURSE ${FOLDER})
file(MAKE_DIRECTORY ${FOLDER})
file(ARCHIVE_EXTRACT INPUT ${ARCHIVE} DESTINATION ${FOLDER})
